/* The floor of one command round trip: only the system calls it needs
   (socket, connect, send, recv, close), a fresh socket per call. Prints the
   seconds per call. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
    int port = atoi(argv[1]);
    long calls = atol(argv[2]);
    const char* request = argv[3];
    size_t size = strlen(request);
    struct sockaddr_in address = {0};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char buffer[4096];
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (long i = 0; i < calls; i++) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        connect(fd, (struct sockaddr*)&address, sizeof address);
        send(fd, request, size, 0);
        if (recv(fd, buffer, sizeof buffer, 0) < 0) return 1;
        close(fd);
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    printf("%.9f\n", ((end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9) / calls);
    return 0;
}
