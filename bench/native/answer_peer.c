/* A command port that answers every datagram at once with a fixed reply. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

int main(int argc, char** argv) {
    /* With no arguments it uses port 5656 and the default reply; atoi yields 0 for text that is
       not a number. */
    int port = argc > 1 ? atoi(argv[1]) : 5656;
    const char* reply = argc > 2 ? argv[2] : "1000000,0,1000000";
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in address = {0};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    /* Bound to the loopback address only. */
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, (struct sockaddr*)&address, sizeof address) != 0) {
        perror("bind");
        return 1;
    }
    /* Flushed so that a process reading stdout through a pipe sees "ready" as soon as bind has
       succeeded. */
    puts("ready");
    fflush(stdout);
    char buffer[4096];
    size_t size = strlen(reply);
    for (;;) {
        struct sockaddr_in from;
        socklen_t length = sizeof from;
        /* Failed receives are skipped. Each datagram, whatever it holds, gets the same reply sent
           to its sender's address. */
        if (recvfrom(fd, buffer, sizeof buffer, 0, (struct sockaddr*)&from, &length) < 0) continue;
        sendto(fd, reply, size, 0, (struct sockaddr*)&from, length);
    }
}
