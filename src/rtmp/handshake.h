#ifndef KELVANE_RTMP_HANDSHAKE_H
#define KELVANE_RTMP_HANDSHAKE_H

// The plain handshake is CRTMP::HandShake (declared in rtmp/rtmp.h); these are its sizes.

namespace RTMP_LIB {

// Protocol version the client announces in its first byte.
constexpr int kHandshakeVersion = 0x03;
// Each signature block, in both directions.
constexpr int kHandshakeBlockSize = 1536;

} // namespace RTMP_LIB

#endif
