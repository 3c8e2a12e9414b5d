#ifndef KELVANE_TESTS_SUPPORT_TLS_FRONT_H
#define KELVANE_TESTS_SUPPORT_TLS_FRONT_H

// RTMPS for tests: certificates made with the openssl command, and nginx's stream module
// terminating TLS in front of an RTMP port (the nginx of the same configuration, or any
// other loopback port). Each kind of certificate has its own listener:
//
//   ktest::TlsFront front;                  // ports and configuration, nothing started
//   options.mainTop = front.ModuleLine();   // load_module of the stream module
//   options.mainBlocks = front.StreamBlock(rtmpPort);
//   nginx.Start(options);
//   front.Url(ktest::TlsListener::kGood, "vod/av.flv")  // rtmps://localhost:PORT/vod/av.flv
//   ... kelvane --cafile front.Certificates().caFile ...

#include <string>

namespace ktest {

// One CA the tests trust (--cafile), one they do not; leaf certificates for "localhost"
// and 127.0.0.1 unless the name says otherwise. Made once per process, in a temp folder.
struct TestCertificates {
    bool ok = false;
    std::string error;
    std::string dir;
    std::string caFile;      // the trusted CA
    std::string otherCaFile; // a CA that signed only the unknown-issuer certificate
    // PEM certificate and key file paths of each leaf, in the folder: NAME.pem, NAME.key.
    std::string Cert(const std::string &name) const { return dir + "/" + name + ".pem"; }
    std::string Key(const std::string &name) const { return dir + "/" + name + ".key"; }
};
const TestCertificates &TestCerts();

enum class TlsListener {
    kGood,        // trusted CA, names localhost and 127.0.0.1
    kWrongName,   // trusted CA, names only other.invalid
    kUnknownCa,   // signed by the CA the tests do not trust
    kExpired,     // trusted CA, valid in 2020 only
    kOldProtocol, // good certificate, but TLS 1.1 only
    kSniRouter,   // no certificate of its own: a ClientHello naming localhost goes to
                  // kGood, anything else (no SNI) to kWrongName
    kCount,
};

class TlsFront {
  public:
    TlsFront(); // picks a free port per listener
    // load_module line for the stream module ("" when it is missing: see Missing()).
    std::string ModuleLine() const;
    // stream { ... } with every listener relaying to 127.0.0.1:rtmpPort.
    std::string StreamBlock(int rtmpPort) const;
    int Port(TlsListener l) const { return m_ports[(int)l]; }
    // rtmps://HOST:PORT/PATH, HOST "localhost" unless given.
    std::string Url(TlsListener l, const std::string &path,
                    const std::string &host = "localhost") const;
    // Why the front cannot run here ("" when it can): the module or the certificates.
    std::string Missing() const;

  private:
    int m_ports[(int)TlsListener::kCount];
};

} // namespace ktest

#endif
