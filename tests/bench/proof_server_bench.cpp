// How long the browser waits for the proof page while other local clients
// crowd the proof server: nine that trickle a byte every 0.2 s and two
// hundred that connect and say nothing, each reconnecting as soon as the
// server lets it go. Beside it, in the same run, the same page load with
// nobody else connected. Real sockets, the real ceremony.
#include "ceremony/browser_ceremony.h"
#include "platform/posix/posix_loopback_sockets.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace ferrolatch;
using Steady = std::chrono::steady_clock;

namespace {

// Gives the ceremony its Clock in seconds from steady_clock, so its 60-second timeout cannot be
// moved by wall-clock changes.
struct SteadyClock final : Clock {
    double now() override { return std::chrono::duration<double>(Steady::now().time_since_epoch()).count(); }
};

// Connects over IPv6 loopback. The crowd asks for a non-blocking socket, so connect returns
// without waiting and the crowd thread never stalls; roundTrip asks for a blocking one.
int connectTo(std::uint16_t port, bool blocking)
{
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
    sockaddr_in6 address {};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return fd;
}

// Sends the whole request, then reads until the server closes the connection or the 30-second
// receive timeout expires; the answer is everything received, so it depends on the server closing
// after its response.
std::string roundTrip(std::uint16_t port, const std::string& request)
{
    int fd = connectTo(port, true);
    timeval timeout {30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[65536];
    // Stops on 0 (the peer closed) or -1 (timeout or error).
    for (ssize_t count; (count = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        answer.append(buffer, static_cast<std::size_t>(count));
    ::close(fd);
    return answer;
}

// Keeps the crowd connected until told to stop: a closed connection is
// replaced at once; tricklers send one byte every 0.2 s.
class Crowd {
public:
    // Every connection is opened before the thread starts; the first `tricklers` members trickle,
    // and their nextByte of now makes each send on the thread's first pass.
    Crowd(std::uint16_t port, int tricklers, int silent) : m_port(port)
    {
        for (int index = 0; index < tricklers + silent; ++index)
            m_members.push_back({connectTo(port, false), index < tricklers, Steady::now()});
        m_thread = std::thread([this] { run(); });
    }
    // The thread is stopped and joined before the descriptors are closed, so it never polls or
    // sends on a closed one.
    ~Crowd()
    {
        m_stop = true;
        m_thread.join();
        for (Member& member : m_members)
            ::close(member.fd);
    }
    int reconnections() const { return m_reconnections; }

private:
    struct Member {
        int fd;
        bool trickles;
        Steady::time_point nextByte;
    };

    // Any revents (data, hang-up or error) counts as the server letting the member go. The 20 ms
    // poll bounds how late m_stop is seen and how late a trickle byte goes out: bytes leave about
    // every 200 to 220 ms.
    void run()
    {
        while (!m_stop) {
            std::vector<pollfd> polled;
            for (const Member& member : m_members)
                polled.push_back({member.fd, POLLIN, 0});
            ::poll(polled.data(), polled.size(), 20);
            auto now = Steady::now();
            for (std::size_t index = 0; index < m_members.size(); ++index) {
                Member& member = m_members[index];
                if (polled[index].revents) {
                    // Answered or closed by the server: a fresh connection takes its place.
                    ::close(member.fd);
                    member.fd = connectTo(m_port, false);
                    // A replacement trickler sends its first byte on the next pass.
                    member.nextByte = now;
                    ++m_reconnections;
                    continue;
                }
                if (member.trickles && now >= member.nextByte) {
                    ::send(member.fd, "G", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                    member.nextByte = now + std::chrono::milliseconds(200);
                }
            }
        }
    }

    std::uint16_t m_port;
    std::vector<Member> m_members;
    // Both are shared with other threads: m_stop is set by the destructor and m_reconnections is
    // read by the browser thread.
    std::atomic<bool> m_stop {false};
    std::atomic<int> m_reconnections {0};
    std::thread m_thread;
};

struct Round {
    double pageSeconds = 0;
    int reconnections = 0;
    bool ok = false;
};

// One ceremony whose page is loaded once, with or without the crowd.
Round loadPage(bool crowded)
{
    // The ceremony runs on this thread; the open-URL callback plays the browser on its own thread,
    // which captures round and browser by reference and is joined before they go out of scope.
    PosixLoopbackSockets sockets;
    SteadyClock clock;
    std::ostringstream out;
    Round round;
    std::thread browser;
    BrowserCeremonyServices services {sockets,
                                      [&](const std::string& url) {
                                          browser = std::thread([&, url] {
                                              // The port and token are taken from the URL the
                                              // ceremony opens; the token is its last path
                                              // segment.
                                              auto port = static_cast<std::uint16_t>(
                                                  std::stoi(url.substr(17, url.find('/', 17) - 17)));
                                              std::string token = url.substr(url.rfind('/') + 1);
                                              std::string host = "localhost:" + std::to_string(port);
                                              std::optional<Crowd> crowd;
                                              if (crowded) {
                                                  // The crowd starts once the server has given its URL
                                                  // and churns for 2 s before the timed load begins.
                                                  crowd.emplace(port, 9, 200);
                                                  std::this_thread::sleep_for(std::chrono::seconds(2));
                                              }
                                              // Only the GET is timed; the POST that follows lets
                                              // the ceremony finish.
                                              auto start = Steady::now();
                                              std::string page = roundTrip(
                                                  port, "GET /proof/" + token + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
                                              round.pageSeconds =
                                                  std::chrono::duration<double>(Steady::now() - start).count();
                                              // Counted when the page has arrived, so it covers
                                              // the 2 s of churn and the load itself.
                                              if (crowd)
                                                  round.reconnections = crowd->reconnections();
                                              std::smatch key;
                                              // The page's resultKey is sent back in the
                                              // Ferrolatch-Result-Key header of the POST.
                                              std::regex_search(page, key, std::regex("const resultKey = \"([^\"]+)\""));
                                              std::string body = R"({"credentialID":"QUFBQQ","prfOutput":")"
                                                  + std::string(43, 'A') + "\"}";
                                              roundTrip(port, "POST /result/" + token + " HTTP/1.1\r\nHost: " + host
                                                                 + "\r\nOrigin: http://" + host
                                                                 + "\r\nContent-Type: application/json\r\n"
                                                                   "Ferrolatch-Result-Key: "
                                                                 + key[1].str() + "\r\nContent-Length: "
                                                                 + std::to_string(body.size()) + "\r\n\r\n" + body);
                                          });
                                      },
                                      out, clock, 60.0};
    try {
        // Returns once the POST completes; a thrown failure leaves ok false, but the round, with
        // its timing, is still returned.
        runBrowserCeremony(services, "enroll", std::vector<std::uint8_t>(32, 1), std::nullopt);
        round.ok = true;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "ceremony failed: %s\n", failure.what());
    }
    if (browser.joinable())
        browser.join();
    return round;
}

// With an even count this takes the upper middle value: for four values, index 2 after sorting.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}

int main(int argc, char** argv)
{
    int rounds = 5;
    // Only a "--rounds" followed by a value is read; other arguments are ignored.
    for (int index = 1; index + 1 < argc; ++index)
        if (std::string(argv[index]) == "--rounds")
            rounds = std::atoi(argv[index + 1]);

    std::vector<double> quiet, crowded;
    int reconnections = 0;
    // Each round loads once alone and once crowded, so both loads share the machine's conditions.
    for (int round = 0; round < rounds; ++round) {
        Round alone = loadPage(false);
        Round crowd = loadPage(true);
        // Any failed ceremony ends the run with status 1 before anything is printed.
        if (!alone.ok || !crowd.ok)
            return 1;
        quiet.push_back(alone.pageSeconds);
        crowded.push_back(crowd.pageSeconds);
        // The largest count over all crowded rounds is the one reported.
        reconnections = std::max(reconnections, crowd.reconnections);
    }
    std::printf("proof page load, %d rounds each\n", rounds);
    std::printf("nobody else connected:                 median %8.2f ms, worst %8.2f ms\n", 1e3 * median(quiet),
                1e3 * *std::max_element(quiet.begin(), quiet.end()));
    std::printf("9 tricklers and 200 silent connections: median %8.2f ms, worst %8.2f ms (goal: under 1000 ms)\n",
                1e3 * median(crowded), 1e3 * *std::max_element(crowded.begin(), crowded.end()));
    std::printf("crowd reconnections in 2 s before the load: up to %d\n", reconnections);
    return 0;
}
