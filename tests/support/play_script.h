#ifndef KELVANE_TESTS_SUPPORT_PLAY_SCRIPT_H
#define KELVANE_TESTS_SUPPORT_PLAY_SCRIPT_H

// The server side of the set-up every play goes through, as steps of a ScriptedServer:
// handshake, connect, createStream and play. The replies are the test's own bytes
// (support/wire_builder.h); the options hold what differs between the servers we play.
//
//   ktest::ScriptedServer server;
//   ktest::PlayScript nginx;
//   nginx.chunkSize = 4096;
//   nginx.announceChunkSize = true;
//   ktest::UpToPlay(server, nginx).Send(media);
//   ktest::EndPlay(server);

#include <string>

#include "support/scripted_server.h"
#include "support/wire_builder.h"

namespace ktest {

struct PlayScript {
    // Every reply is cut at this size.
    int chunkSize = 128;
    // A chunk size message of chunkSize goes out first, in a write of its own, as nginx
    // sends it right after connect. The client's own chunk size is left to the test.
    bool announceChunkSize = false;
    // Sent in the same write as the connect reply, ahead of it (a window size, say).
    std::string withConnectReply;
    // The bodies of the two replies.
    std::string connectReply = ConnectResult();
    std::string createStreamReply = CreateStreamResult();
    // Read the buffer-length ping that follows play, so that a later close leaves nothing
    // unread (which would turn the close into a reset that loses the bytes sent before it).
    bool readPing = false;
    // The code of an onStatus sent once play is read; "" sends none.
    std::string playStatus;
};

// Accept, the handshake and the client's connect.
ScriptedServer &UpToConnect(ScriptedServer &s);

// From the connect reply on: the replies to connect and createStream, up to the client's
// play (and the ping after it, if asked).
ScriptedServer &RepliesUpToPlay(ScriptedServer &s, const PlayScript &script = PlayScript());

// Both of the above: the whole set-up of a play.
ScriptedServer &UpToPlay(ScriptedServer &s, const PlayScript &script = PlayScript());

// The end of a recorded stream, as servers say it: NetStream.Play.Stop, then end of
// stream, then reading on until the client closes (so no reset cuts its reading short).
ScriptedServer &EndPlay(ScriptedServer &s);

} // namespace ktest

#endif
