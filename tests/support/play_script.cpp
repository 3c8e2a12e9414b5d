/*
 * Queues the server's half of a play session on a ScriptedServer, where each call only appends
 * steps and returns the same server, so no byte moves until the script is started.
 */
#include "support/play_script.h"

namespace ktest {

ScriptedServer &UpToConnect(ScriptedServer &s) {
    return s.Accept().Handshake().ReadUntilInvoke("connect");
}

ScriptedServer &RepliesUpToPlay(ScriptedServer &s, const PlayScript &script) {
    if (script.announceChunkSize)
        s.Send(ChunkSizeMessage((uint32_t)script.chunkSize));
    // withConnectReply goes out as given, not cut at chunkSize, and shares one Send step with the
    // reply.
    s.Send(script.withConnectReply + InvokeMessage(script.connectReply, script.chunkSize))
        .ReadUntilInvoke("createStream")
        .Send(InvokeMessage(script.createStreamReply, script.chunkSize))
        .ReadUntilInvoke("play");
    if (script.readPing)
        s.ReadUntilMessage(kPing);
    if (!script.playStatus.empty())
        s.Send(InvokeMessage(OnStatusBody(script.playStatus), script.chunkSize));
    return s;
}

ScriptedServer &UpToPlay(ScriptedServer &s, const PlayScript &script) {
    return RepliesUpToPlay(UpToConnect(s), script);
}

ScriptedServer &EndPlay(ScriptedServer &s) {
    return s.Send(InvokeMessage(OnStatusBody("NetStream.Play.Stop"))).ShutdownWrite().ExpectEof();
}

} // namespace ktest
