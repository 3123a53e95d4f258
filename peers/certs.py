"""A test certificate authority and server certificates, made with the
`openssl` command, for the HTTPS stand-ins.

    pki = make_test_ca(directory)                 # ca.pem, ca.key
    cert, key = pki.server_cert("IP:127.0.0.1")   # signed by that CA

provide_test_pki() makes one for a run of `python3 -m peers` and exports it:
VENDOR_WEB_TLS_DIR for the stand-in and SSL_CERT_FILE for the command run
around it, so the modules trust the stand-in.
"""
import atexit
import os
import shutil
import subprocess
import tempfile
from dataclasses import dataclass

DAYS = "2"
SERVER_NAMES = "IP:127.0.0.1,DNS:localhost"


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def _new_key(directory, name):
    _openssl("genpkey", "-algorithm", "EC", "-pkeyopt",
             "ec_paramgen_curve:P-256", "-out", name, cwd=directory)


@dataclass
class CertAuthority:
    directory: str
    ca_file: str
    ca_key: str

    def server_cert(self, names: str = SERVER_NAMES, stem: str = "server",
                    common_name: str | None = None):
        """A server certificate for the subjectAltName list `names` (none
        when empty) and the common name (by default `stem`); returns the
        paths of the certificate and its key."""
        key, csr, cert, ext = (f"{stem}.key", f"{stem}.csr", f"{stem}.pem",
                               f"{stem}.ext")
        with open(os.path.join(self.directory, ext), "w") as f:
            f.write((f"subjectAltName={names}\n" if names else "") +
                    "basicConstraints=critical,CA:FALSE\n"
                    "keyUsage=critical,digitalSignature\n"
                    "extendedKeyUsage=serverAuth\n"
                    "authorityKeyIdentifier=keyid\n")
        _new_key(self.directory, key)
        _openssl("req", "-new", "-key", key, "-subj", f"/CN={common_name or stem}",
                 "-out", csr, cwd=self.directory)
        _openssl("x509", "-req", "-in", csr, "-CA", self.ca_file, "-CAkey",
                 self.ca_key, "-set_serial", str(int.from_bytes(os.urandom(8), "big")),
                 "-days", DAYS, "-extfile", ext, "-out", cert, cwd=self.directory)
        return (os.path.join(self.directory, cert),
                os.path.join(self.directory, key))


def make_test_ca(directory: str, name: str = "Toolkit Test CA",
                 stem: str = "ca") -> CertAuthority:
    os.makedirs(directory, exist_ok=True)
    key, cert = f"{stem}.key", f"{stem}.pem"
    _new_key(directory, key)
    _openssl("req", "-x509", "-new", "-key", key, "-subj", f"/CN={name}",
             "-days", DAYS, "-out", cert,
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=directory)
    return CertAuthority(directory, os.path.join(directory, cert),
                  os.path.join(directory, key))


def server_files(directory: str):
    """The CA, certificate and key that make_server_files left in `directory`."""
    return tuple(os.path.join(directory, n)
                 for n in ("ca.pem", "server.pem", "server.key"))


def make_server_files(directory: str):
    """A test CA and a server certificate for the loopback address."""
    make_test_ca(directory).server_cert()
    return server_files(directory)


def provide_test_pki() -> str:
    """Make the test CA and server certificate once for this process and its
    children (VENDOR_WEB_TLS_DIR), and trust that CA (SSL_CERT_FILE)."""
    directory = os.environ.get("VENDOR_WEB_TLS_DIR")
    if not directory:
        directory = tempfile.mkdtemp(prefix="peers-tls-")
        atexit.register(shutil.rmtree, directory, True)
        make_server_files(directory)
        os.environ["VENDOR_WEB_TLS_DIR"] = directory
        os.environ["SSL_CERT_FILE"] = server_files(directory)[0]
    return directory
