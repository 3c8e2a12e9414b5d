#ifndef KELVANE_TESTS_SUPPORT_NMS_FIXTURE_H
#define KELVANE_TESTS_SUPPORT_NMS_FIXTURE_H

// node-media-server as a second real live server, in the two versions the tests use:
// installed from npm once into a cache next to the build (<build>/test-nms/VERSION, or
// $KELVANE_NMS_DIR/VERSION), shared by every test process; started with node from a
// small script in a temp folder, RTMP only, on a free port bound to 127.0.0.1; stopped
// by its pid in the destructor.
//
//   KTEST_NEED_PEER(ktest::FindNodeMediaServer("2.7.4"));   // installs on first use
//   ktest::NodeMediaServer nms;
//   ASSERT_TRUE(nms.Start("2.7.4")) << nms.Error();
//   ktest::StartPublisher(publisher, media.avFlv, nms.LiveUrl("live", "cam"), true);
//
// How the two differ, as far as a player sees (both answer play with StreamBegin,
// Play.Reset and Play.Start at once, published or not):
// - 2.7.4 sends a ping request (user control 6) every `ping` seconds from connect and
//   drops a connection silent for `ping_timeout` seconds either way, without a word:
//   by default a player waiting for a publisher is dropped after 30 s, before the
//   first ping at 60 s. When the publisher stops it sends the player onStatus
//   NetStream.Play.UnpublishNotify, then user control StreamEOF (1); the player stays
//   attached, and the next publish arrives as onMetaData and media from timestamp 0.
// - 4.4.3 sends no ping and has no idle time-out. When the publisher stops the player
//   gets nothing at all. A publisher from the same address within 30 s (on loopback,
//   any) continues the timeline: onMetaData and the sequence headers come again at
//   timestamp 0, the frames go on past the last timestamps. App and stream names
//   must be [A-Za-z0-9_-]+, or the connection is closed.
//
// Play authentication (NmsOptions::playSecret): the player adds ?sign=EXPIRES-HASH to
// the stream name, EXPIRES in Unix seconds, HASH the hex MD5 of "/APP/NAME-EXPIRES-SECRET"
// (SignedLiveUrl). On a wrong or expired signature 4.4.3 has already answered the play
// with StreamBegin, Play.Reset and Play.Start; it then closes the connection (FIN)
// without a word. 2.7.4 would answer onStatus error NetStream.play.Unauthorized, but it
// skips the check for loopback clients, so it never refuses here. Publishing stays open.

#include <chrono>
#include <memory>
#include <string>

#include "support/peers.h"
#include "support/process.h"

namespace ktest {

struct NmsOptions {
    std::string version; // "2.7.4" or "4.4.3"
    // 2.x only; 0 keeps the version's default (ping 60 s, time-out 30 s).
    int pingSeconds = 0;
    int pingTimeoutSeconds = 0;
    int chunkSize = 60000;  // 2.x only; 4.x always sends 65535-byte chunks
    bool gopCache = true;   // 2.x only; 4.x always replays the last GOP
    std::string playSecret; // not empty: plays must be signed with it, see above
    // 2.x only: PEM certificate and key files to serve rtmps with (on TlsPort()).
    std::string tlsCert;
    std::string tlsKey;
    std::chrono::milliseconds startTimeout{20000};
};

class NodeMediaServer {
  public:
    NodeMediaServer() = default;
    ~NodeMediaServer();
    NodeMediaServer(const NodeMediaServer &) = delete;
    NodeMediaServer &operator=(const NodeMediaServer &) = delete;

    // Installs the version if needed, starts it, waits until the RTMP port accepts.
    bool Start(const NmsOptions &options);
    bool Start(const std::string &version) {
        NmsOptions o;
        o.version = version;
        return Start(o);
    }
    // SIGTERM, bounded wait, then SIGKILL to the group; removes the temp folder.
    void Stop();

    bool Running() { return m_process && m_process->Running(); }
    int Port() const { return m_port; }
    int TlsPort() const { return m_tlsPort; } // 0 without tlsCert
    pid_t Pid() const { return m_process ? m_process->Pid() : -1; }
    const std::string &Dir() const { return m_dir; }
    std::string Log() const; // what it printed so far
    // True once the log shows a publish of /APP/NAME started, false at the time-out: a
    // player that must come after the publisher waits for this.
    bool WaitForPublish(const std::string &app, const std::string &name,
                        std::chrono::milliseconds timeout) const;
    const std::string &Error() const { return m_error; }

    // rtmp://127.0.0.1:PORT/APP/NAME
    std::string LiveUrl(const std::string &app, const std::string &name) const;
    // LiveUrl with ?sign=EXPIRES-HASH, signed with the server's playSecret or, to make a
    // wrong signature, with another secret. Empty when node cannot compute the hash.
    std::string SignedLiveUrl(const std::string &app, const std::string &name,
                              long long expires) const {
        return SignedLiveUrl(app, name, expires, m_playSecret);
    }
    std::string SignedLiveUrl(const std::string &app, const std::string &name, long long expires,
                              const std::string &secret) const;

  private:
    bool StartOnce(const NmsOptions &options, const std::string &package);

    std::unique_ptr<Process> m_process;
    std::string m_dir;
    int m_port = 0;
    int m_tlsPort = 0;
    std::string m_playSecret;
    std::string m_error;
};

// The installed package folder (node_modules/node-media-server) of `version`, or why
// there is none: node or npm missing, or the npm install failed. Installs on first use,
// under a lock, so parallel test processes share one install.
PeerCheck FindNodeMediaServer(const std::string &version);

} // namespace ktest

#endif
