/*
 * Makes a set of test certificates with the openssl command and writes the nginx configuration
 * text that puts TLS listeners in front of an RTMP port. TestCerts() builds the set on first use
 * and returns the same one afterwards, so fronts in one process share one temp folder, normally
 * removed at exit. A TlsFront holds only port numbers: the text from StreamBlock() and the
 * addresses from Url() match when both come from the same object. Ask Missing() first, because
 * StreamBlock() writes certificate paths without checking that the files were made.
 */
#include "support/tls_front.h"

#include <cstdlib>
#include <mutex>
#include <vector>

#include "support/nginx_fixture.h"
#include "support/peers.h"
#include "support/process.h"

namespace ktest {

namespace {

// Applies to each openssl command on its own; a full set takes ten, one per CA and two per leaf.
constexpr std::chrono::seconds kOpensslLimit{20};

// The leaf certificates: file name, the names they carry, which CA signs them, and
// validity (an empty range: a year from now).
struct Leaf {
    const char *name;
    const char *altNames;
    bool trustedCa;
    const char *startDate; // openssl ca -startdate/-enddate, YYYYMMDDHHMMSSZ
    const char *endDate;
};
const Leaf kLeaves[] = {
    {"good", "DNS:localhost,IP:127.0.0.1", true, nullptr, nullptr},
    {"wrong-name", "DNS:other.invalid", true, nullptr, nullptr},
    {"unknown-ca", "DNS:localhost,IP:127.0.0.1", false, nullptr, nullptr},
    {"expired", "DNS:localhost,IP:127.0.0.1", true, "20200101000000Z", "20201231000000Z"},
};

// Needs openssl to be found, which MakeCertificates() checks beforehand. *error is written on
// failure only, with the whole command line and its stderr.
bool Openssl(const std::vector<std::string> &args, std::string *error) {
    std::vector<std::string> argv = {FindProgram("openssl")};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = Run(argv, kOpensslLimit);
    if (r.finished && r.exitCode == 0)
        return true;
    std::string line;
    for (const std::string &a : argv)
        line += a + " ";
    *error = line + ": " + r.err;
    return false;
}

// A P-256 key and a self-signed CA certificate.
bool MakeCa(const std::string &dir, const std::string &name, std::string *error) {
    return Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-keyout", dir + "/" + name + ".key", "-out",
                    dir + "/" + name + ".pem", "-days", "3650", "-subj", "/CN=Kelvane test " + name,
                    "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                    "keyUsage=critical,keyCertSign,cRLSign"},
                   error);
}

// Signed by `openssl ca`, the one signer that takes explicit validity dates.
bool MakeLeaf(const std::string &dir, const Leaf &leaf, std::string *error) {
    const std::string ca = leaf.trustedCa ? "ca" : "other-ca";
    const std::string base = dir + "/" + leaf.name;
    const std::string config = base + ".cnf";
    std::string text = "[ca]\ndefault_ca = test\n[test]\n";
    // Each leaf has its own index and serial files, so a signing does not depend on what was
    // issued before; each leaf thus gets serial 1000 from its CA.
    text += "database = " + base + ".index\nnew_certs_dir = " + dir + "\n";
    text += "serial = " + base + ".serial\ndefault_md = sha256\ndefault_days = 365\n";
    text += "policy = any\nunique_subject = no\n[any]\ncommonName = supplied\n";
    // The extensions come from this section, selected by -extensions leaf, not from the request,
    // which carries just the key and the common name.
    text += "[leaf]\nbasicConstraints = CA:FALSE\nsubjectAltName = " + std::string(leaf.altNames) +
            "\nextendedKeyUsage = serverAuth\n";
    // openssl ca does not create its database: the index must exist, though it may be empty, and
    // the serial file must hold a hex number.
    if (!WriteFile(config, text) || !WriteFile(base + ".index", "") ||
        !WriteFile(base + ".serial", "1000\n")) {
        *error = "cannot write " + config;
        return false;
    }
    if (!Openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                  "-keyout", base + ".key", "-out", base + ".csr", "-subj",
                  std::string("/CN=") + leaf.name},
                 error))
        return false;
    // -batch signs without asking for confirmation, and -notext keeps the readable dump out of the
    // PEM file.
    std::vector<std::string> sign = {"ca",
                                     "-batch",
                                     "-notext",
                                     "-config",
                                     config,
                                     "-cert",
                                     dir + "/" + ca + ".pem",
                                     "-keyfile",
                                     dir + "/" + ca + ".key",
                                     "-extensions",
                                     "leaf",
                                     "-in",
                                     base + ".csr",
                                     "-out",
                                     base + ".pem"};
    // Without dates, default_days gives the leaf 365 days. A row that sets startDate must set
    // endDate as well, since only the first is tested for null.
    if (leaf.startDate != nullptr) {
        sign.insert(sign.end(), {"-startdate", leaf.startDate, "-enddate", leaf.endDate});
    }
    return Openssl(sign, error);
}

// Stops at the first failure with ok still false and the reason in error. dir stays set once the
// folder exists, so a half-filled folder is still removed at exit.
TestCertificates MakeCertificates() {
    TestCertificates c;
    if (FindProgram("openssl").empty()) {
        c.error = "openssl not found";
        return c;
    }
    c.dir = MakeTempDir("kelvane-certs-");
    if (c.dir.empty()) {
        c.error = "no temp folder";
        return c;
    }
    if (!MakeCa(c.dir, "ca", &c.error) || !MakeCa(c.dir, "other-ca", &c.error))
        return c;
    for (const Leaf &leaf : kLeaves) {
        if (!MakeLeaf(c.dir, leaf, &c.error))
            return c;
    }
    c.caFile = c.dir + "/ca.pem";
    c.otherCaFile = c.dir + "/other-ca.pem";
    c.ok = true;
    return c;
}

void RemoveCertificates() {
    // The handler is registered inside call_once but runs at exit, so this call finds the set
    // complete and does not build it again.
    const TestCertificates &c = TestCerts();
    if (!c.dir.empty() && getenv("KELVANE_KEEP_NGINX_DIR") == nullptr)
        RemoveTree(c.dir);
}

} // namespace

const TestCertificates &TestCerts() {
    static std::once_flag once;
    static TestCertificates certs;
    std::call_once(once, [] {
        certs = MakeCertificates();
        // Registered after certs is constructed, so it runs before certs is destroyed and can
        // still read dir.
        atexit(RemoveCertificates);
    });
    return certs;
}

TlsFront::TlsFront() {
    for (int &port : m_ports)
        port = FreeLoopbackPort();
}

std::string TlsFront::Missing() const {
    PeerCheck module = FindNginxStreamModule();
    if (!module.missing.empty())
        return module.missing;
    const TestCertificates &c = TestCerts();
    return c.ok ? std::string() : c.error;
}

std::string TlsFront::ModuleLine() const {
    PeerCheck module = FindNginxStreamModule();
    return module.missing.empty() ? "load_module " + module.path + ";\n" : std::string();
}

std::string TlsFront::StreamBlock(int rtmpPort) const {
    const TestCertificates &c = TestCerts();
    const std::string rtmp = "127.0.0.1:" + std::to_string(rtmpPort);
    auto listen = [this](TlsListener l) {
        return "    listen 127.0.0.1:" + std::to_string(Port(l));
    };
    auto tlsServer = [&](TlsListener l, const std::string &cert, const std::string &extra) {
        return "  server {\n" + listen(l) + " ssl;\n    ssl_certificate " + c.Cert(cert) +
               ";\n    ssl_certificate_key " + c.Key(cert) + ";\n" + extra + "    proxy_pass " +
               rtmp + ";\n  }\n";
    };
    std::string b = "stream {\n";
    b += tlsServer(TlsListener::kGood, "good", "");
    b += tlsServer(TlsListener::kWrongName, "wrong-name", "");
    b += tlsServer(TlsListener::kUnknownCa, "unknown-ca", "");
    b += tlsServer(TlsListener::kExpired, "expired", "");
    // Recent OpenSSL refuses TLS 1.1 above security level 0, so this listener lowers the level;
    // otherwise even a client that offers TLS 1.1 could not connect.
    b += tlsServer(TlsListener::kOldProtocol, "good",
                   "    ssl_protocols TLSv1.1;\n    ssl_ciphers DEFAULT@SECLEVEL=0;\n");
    // Routed on the name in the ClientHello, before any TLS is spoken.
    b += "  map $ssl_preread_server_name $kelvane_sni_route {\n";
    b += "    localhost 127.0.0.1:" + std::to_string(Port(TlsListener::kGood)) + ";\n";
    // A client without SNI leaves the variable empty and lands here, at the certificate for
    // other.invalid.
    b += "    default 127.0.0.1:" + std::to_string(Port(TlsListener::kWrongName)) + ";\n  }\n";
    // No ssl on this listener: it reads the name and passes the bytes on untouched, and the chosen
    // listener does the handshake.
    b += "  server {\n" + listen(TlsListener::kSniRouter) +
         ";\n    ssl_preread on;\n    proxy_pass $kelvane_sni_route;\n  }\n";
    b += "}\n";
    return b;
}

std::string TlsFront::Url(TlsListener l, const std::string &path, const std::string &host) const {
    return "rtmps://" + host + ":" + std::to_string(Port(l)) + "/" + path;
}

} // namespace ktest
