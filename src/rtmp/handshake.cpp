#include "rtmp/handshake.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/log.h"
#include "rtmp/rtmp.h"

namespace RTMP_LIB {

// A TLS server closes on our C0+C1 without a word (OpenSSL reads a wrong version number in
// it): a fresh connection with a ClientHello tells whether the port speaks TLS.
void CRTMP::NameTlsPortThatClosed() {
    const bool closed =
        m_outcome.end == SessionEnd::kServerClosed ||
        (m_outcome.end == SessionEnd::kSocketError && m_outcome.nErrno == ECONNRESET);
    if (!closed)
        return;
    const std::string &hello = TlsProbeHello();
    const int first = FirstByteOfAnswer(hello.data(), hello.size());
    if (first != kTlsAlertRecord && first != kTlsHandshakeRecord)
        return;
    Log(LOG_LEVEL_ERROR,
        "%s, this port speaks TLS: use rtmps:// (the server closed the RTMP handshake and "
        "answers a TLS one)",
        "HandShake");
    m_outcome.end = SessionEnd::kTlsPort;
}

// Plain handshake: C0+C1 out, S0+S1+S2 in, C2 (the server's S1 echoed) out. Content
// mismatches only warn; any short read or failed write ends it.
bool CRTMP::HandShake() {
    char clientBlock[1 + kHandshakeBlockSize];
    char *clientSig = clientBlock + 1;
    clientBlock[0] = (char)kHandshakeVersion;
    EncodeInt32(clientSig, GetTime());
    memset(clientSig + 4, 0, 4);
    // Unseeded on purpose: the filler only has to come back in the echo.
    for (int i = 8; i < kHandshakeBlockSize; i++)
        clientSig[i] = (char)(rand() & 0xff);

    if (!WriteN(clientBlock, 1 + kHandshakeBlockSize))
        return false;

    char type;
    if (ReadN(&type, 1) != 1) {
        NameTlsPortThatClosed();
        return false;
    }
    Log(LOG_LEVEL_DEBUG, "%s: Type Answer   : %02X", __FUNCTION__, (int)(signed char)type);
    // A TLS port answers with a record; the rest would only be read as a broken handshake.
    if ((unsigned char)type == kTlsAlertRecord || (unsigned char)type == kTlsHandshakeRecord) {
        Log(LOG_LEVEL_ERROR,
            "%s, this port speaks TLS: use rtmps:// (the server answered with a "
            "TLS record)",
            __FUNCTION__);
        CloseFor(SessionEnd::kTlsPort);
        return false;
    }
    if (type != clientBlock[0])
        Log(LOG_LEVEL_WARNING, "%s: Type mismatch: client sent %d, server answered %d",
            __FUNCTION__, (int)clientBlock[0], (int)(signed char)type);

    char serverSig[kHandshakeBlockSize];
    if (ReadN(serverSig, kHandshakeBlockSize) != kHandshakeBlockSize)
        return false;
    Log(LOG_LEVEL_DEBUG, "%s: Server Uptime : %d", __FUNCTION__, ReadInt32(serverSig));
    Log(LOG_LEVEL_DEBUG, "%s: FMS Version   : %d.%d.%d.%d", __FUNCTION__,
        (int)(signed char)serverSig[4], (int)(signed char)serverSig[5],
        (int)(signed char)serverSig[6], (int)(signed char)serverSig[7]);

    char response[kHandshakeBlockSize];
    if (ReadN(response, kHandshakeBlockSize) != kHandshakeBlockSize)
        return false;
    if (memcmp(response, clientSig, kHandshakeBlockSize) != 0)
        Log(LOG_LEVEL_WARNING, "%s, client signiture does not match!", __FUNCTION__);

    return WriteN(serverSig, kHandshakeBlockSize);
}

} // namespace RTMP_LIB
