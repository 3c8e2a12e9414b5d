#ifndef KELVANE_RTMP_HANDSHAKE_H
#define KELVANE_RTMP_HANDSHAKE_H

// The plain handshake is CRTMP::HandShake (declared in rtmp/rtmp.h); these are its sizes.

namespace RTMP_LIB {

// Protocol version the client announces in its first byte.
constexpr int kHandshakeVersion = 0x03;
// Each signature block, in both directions.
constexpr int kHandshakeBlockSize = 1536;
// First bytes of a TLS record that a TLS server answers the plain handshake with: an
// alert (it took C0 for a broken record), or a handshake record.
constexpr unsigned char kTlsAlertRecord = 0x15;
constexpr unsigned char kTlsHandshakeRecord = 0x16;

} // namespace RTMP_LIB

#endif
