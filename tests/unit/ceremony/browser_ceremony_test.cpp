// The proof server as the browser and other local clients meet it: on a
// simulated loopback whose clients connect, send and close at set times on a
// clock the test moves, and once over real sockets on both addresses of
// localhost. Every answer is checked byte for byte.
#include "ceremony/browser_ceremony.h"

#include "ceremony/proof_page.h"
#include "common/errors.h"
#include "crypto/base64url.h"
#include "platform/posix/posix_loopback_sockets.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <regex>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace ferrolatch;

namespace {

// The credential used as the expected one for unlock runs.
const std::string credential = "Q3WpPHQghEpahR5o";
// Base64url text of 32 bytes, the PRF output length the server accepts.
const std::string prf32 = base64URLEncode(std::string(32, 'p'));
// The "extra" member shows that unknown JSON keys in the result body are accepted.
const std::string validBody = R"({"credentialID":")" + credential + R"(","prfOutput":")" + prf32 + R"(","extra":1})";
const std::vector<std::uint8_t> callerSalt(32, 7);
// Marks "no event pending", so a comparison with std::min never picks it.
constexpr double never = std::numeric_limits<double>::infinity();

// Builds every plain-text answer the server gives, with the length counted in bytes; for "Not
// found" that is Content-Length: 9.
std::string plainResponse(const std::string& status, const std::string& body)
{
    return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
        + std::to_string(body.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
}

const std::string notFound = plainResponse("404 Not Found", "Not found");
const std::string malformed = plainResponse("400 Bad Request", "Malformed request");
const std::string forbidden = plainResponse("403 Forbidden", "Forbidden");
const std::string unlockAccepted =
    plainResponse("200 OK", "Passkey accepted. Ferrolatch is verifying the disposable APFS proof.");

// What a client learns of the ceremony: its page's address, and the result
// key once some client has been served the page.
struct Exchange {
    // The proof page's address, taken from the URL the ceremony asks to open.
    std::string url;
    std::string token;
    std::uint16_t port = 0;
    // Stays empty until a page answer has been seen, so "{KEY}" is filled with nothing before
    // that.
    std::string resultKey;

    // "{TOKEN}", "{PORT}" and "{KEY}" filled in.
    std::string fill(std::string text) const
    {
        // Each mark is replaced at every place it occurs, one mark after another.
        for (const auto& [mark, value] :
             {std::pair {std::string("{TOKEN}"), token}, std::pair {std::string("{PORT}"), std::to_string(port)},
              std::pair {std::string("{KEY}"), resultKey}})
            for (std::size_t at; (at = text.find(mark)) != std::string::npos;)
                text.replace(at, mark.size(), value);
        return text;
    }

    // The search runs over the whole answer received so far, so a key split across two sends is
    // still found once its last part arrives.
    void learnFrom(const std::string& answer)
    {
        std::smatch match;
        if (std::regex_search(answer, match, std::regex("const resultKey = \"([A-Za-z0-9_-]+)\";")))
            resultKey = match[1];
    }
};

std::string pageRequest(const std::string& host = "localhost:{PORT}")
{
    return "GET /proof/{TOKEN} HTTP/1.1\r\nHost: " + host + "\r\nAccept: text/html\r\n\r\n";
}

// The page's own result post, with any header line replaced ("Name:" alone
// drops that field) or added.
std::string resultPost(const std::string& body, const std::map<std::string, std::string>& changes = {})
{
    // Header lines in the order the page's own fetch sends them. Content-Length counts the body as
    // given, before any marks are filled.
    std::vector<std::pair<std::string, std::string>> fields {{"Host", "localhost:{PORT}"},
                                                             {"Origin", "http://localhost:{PORT}"},
                                                             {"Content-Type", "application/json"},
                                                             {"Ferrolatch-Result-Key", "{KEY}"},
                                                             {"Content-Length", std::to_string(body.size())}};
    // A change whose name matches a field replaces that field's line, and an empty line drops it.
    // Names matching no field are appended after all fields, in map order; for example {"X",
    // "Ferrolatch-Result-Key: {KEY}"} adds a second key line.
    std::map<std::string, std::string> rest = changes;
    std::string request = "POST /result/{TOKEN} HTTP/1.1\r\n";
    for (auto& [name, value] : fields) {
        auto change = rest.find(name);
        if (change != rest.end()) {
            if (!change->second.empty())
                request += change->second + "\r\n";
            rest.erase(change);
            continue;
        }
        request += name + ": " + value + "\r\n";
    }
    for (auto& [name, line] : rest)
        request += line + "\r\n";
    return request + "\r\n" + body;
}

// Time moves only when the test or the simulated listener moves it; idleUntil never sets it back.
struct ManualClock final : Clock {
    // A nonzero start, so times taken relative to openedAt differ from raw clock readings.
    double time = 5000.0;
    double now() override { return time; }
    void idleUntil(double deadline) override { time = std::max(time, deadline); }
};

// A client of the simulated loopback: it connects some seconds after the
// page was opened, sends its pieces at times after connecting (built when
// sent, so they can use what the exchange has learnt), and may then close.
struct Peer {
    // Seconds after the page was opened, not after the clock's start.
    double connectsAt = 0;
    // Each pair is seconds after connecting and the text sent then, with marks filled only at
    // delivery.
    std::vector<std::pair<double, std::string>> sends;
    bool closes = false;
    std::string answer;
    double answeredAt = never; // seconds after the page was opened
    bool closedByServer = false;
};

using Peers = std::vector<std::shared_ptr<Peer>>;

// arriving is kept sorted by connectsAt; the listener only looks at its front.
struct Simulation {
    ManualClock clock;
    Exchange exchange;
    double openedAt = 0;
    std::deque<std::shared_ptr<Peer>> arriving;
};

class SimConnection final : public LoopbackConnection {
public:
    // The connection time is the clock at accept, which is the moment the peer's arrival came due.
    SimConnection(Simulation& world, std::shared_ptr<Peer> peer)
        : m_world(world), m_peer(std::move(peer)), m_connectedAt(world.clock.time) {}
    // The server dropping its connection object is what marks the peer as closed by the server.
    ~SimConnection() override { m_peer->closedByServer = true; }

    // When it next has something to read: bytes, or its end.
    double nextEvent() const
    {
        // Pending bytes are readable at once; m_connectedAt is already past, so min() in wait()
        // keeps the clock where it is.
        if (!m_pending.empty())
            return m_connectedAt;
        if (m_next < m_peer->sends.size())
            return m_connectedAt + m_peer->sends[m_next].first;
        // A closing peer with nothing left to send is readable until its end has been reported.
        return m_peer->closes && !m_ended ? m_connectedAt : never;
    }

    LoopbackReceived receive(std::span<std::uint8_t> buffer) override
    {
        // Moves every send that has come due into the buffer, filling marks now so a key learnt
        // from an earlier answer is used.
        while (m_next < m_peer->sends.size() && m_connectedAt + m_peer->sends[m_next].first <= m_world.clock.time)
            m_pending += m_world.exchange.fill(m_peer->sends[m_next++].second);
        std::size_t count = std::min(buffer.size(), m_pending.size());
        std::copy_n(m_pending.begin(), count, buffer.begin());
        m_pending.erase(0, count);
        // The end is reported as a zero-count read, and only in a call that copied nothing.
        bool ended = m_peer->closes && m_next == m_peer->sends.size() && m_pending.empty();
        m_ended = m_ended || ended;
        return {count, ended && count == 0};
    }

    std::size_t send(std::span<const std::uint8_t> bytes, double) override
    {
        // The first byte sent fixes the answer time, measured from the page's opening.
        if (m_peer->answer.empty())
            m_peer->answeredAt = m_world.clock.time - m_world.openedAt;
        m_peer->answer.append(bytes.begin(), bytes.end());
        // Every send updates the exchange, so a result key appears as soon as the page answer
        // holding it is sent.
        m_world.exchange.learnFrom(m_peer->answer);
        return bytes.size();
    }

private:
    Simulation& m_world;
    std::shared_ptr<Peer> m_peer;
    double m_connectedAt;
    std::size_t m_next = 0;
    std::string m_pending;
    bool m_ended = false;
};

class SimListener final : public LoopbackListener {
public:
    SimListener(Simulation& world, std::uint16_t port, bool& closed) : m_world(world), m_port(port), m_closed(closed) {}
    ~SimListener() override { m_closed = true; }
    std::uint16_t port() const override { return m_port; }

    LoopbackReadiness wait(std::span<LoopbackConnection* const> connections, bool acceptMore,
                           double timeoutSeconds) override
    {
        // Time jumps straight to whichever comes first: the timeout, the next arrival if
        // connections are still accepted, or any connection's next event. With the page opened and
        // a peer due at 0.1, the clock moves to openedAt + 0.1.
        double earliest = m_world.clock.time + timeoutSeconds;
        if (acceptMore && !m_world.arriving.empty())
            earliest = std::min(earliest, arrival(*m_world.arriving.front()));
        for (LoopbackConnection* connection : connections)
            earliest = std::min(earliest, static_cast<SimConnection*>(connection)->nextEvent());
        // The clock never moves back; an event already due leaves it where it is.
        m_world.clock.time = std::max(m_world.clock.time, earliest);

        LoopbackReadiness readiness;
        // New connections are offered only while the server accepts them and the first arrival has
        // come due.
        readiness.newConnection =
            acceptMore && !m_world.arriving.empty() && arrival(*m_world.arriving.front()) <= m_world.clock.time;
        for (std::size_t index = 0; index < connections.size(); ++index)
            if (static_cast<SimConnection*>(connections[index])->nextEvent() <= m_world.clock.time)
                readiness.readable.push_back(index);
        return readiness;
    }

    std::unique_ptr<LoopbackConnection> accept() override
    {
        // Nothing due means no connection, with the arrival left in place.
        if (m_world.arriving.empty() || arrival(*m_world.arriving.front()) > m_world.clock.time)
            return nullptr;
        std::shared_ptr<Peer> peer = m_world.arriving.front();
        m_world.arriving.pop_front();
        return std::make_unique<SimConnection>(m_world, std::move(peer));
    }

private:
    // Arrivals count from the page's opening, so peers queued before the run fire relative to that
    // moment.
    double arrival(const Peer& peer) const { return m_world.openedAt + peer.connectsAt; }

    Simulation& m_world;
    std::uint16_t m_port;
    bool& m_closed;
};

struct SimSockets final : LoopbackSockets {
    Simulation& world;
    // Each listen consumes one entry; a None entry, or an empty deque, means the listen succeeds.
    std::deque<LoopbackSetupFailure> failures; // one per listen, before a listener is given
    int listens = 0;
    bool closed = false;
    explicit SimSockets(Simulation& w) : world(w) {}
    LoopbackListening listen(int backlog, std::uint16_t port) override
    {
        // Each listen must ask for a backlog of 8 and an ephemeral port.
        EXPECT_EQ(backlog, 8);
        EXPECT_EQ(port, 0);
        ++listens;
        if (!failures.empty()) {
            LoopbackSetupFailure failure = failures.front();
            failures.pop_front();
            if (failure != LoopbackSetupFailure::None)
                return {nullptr, failure};
        }
        // Ports follow the listen count: the first listen gives 4242, the third 4244.
        return {std::make_unique<SimListener>(world, static_cast<std::uint16_t>(4241 + listens), closed),
                LoopbackSetupFailure::None};
    }
};

// One ceremony on the simulated loopback.
struct SimCeremony {
    Simulation world;
    SimSockets sockets {world};
    std::ostringstream out;
    std::vector<std::string> opened;
    std::function<void()> onOpen;
    BrowserCeremonyServices services {sockets,
                                      [this](const std::string& url) {
                                          opened.push_back(url);
                                          world.openedAt = world.clock.time;
                                          world.exchange.url = url;
                                          world.exchange.token = url.substr(url.rfind('/') + 1);
                                          world.exchange.port = static_cast<std::uint16_t>(
                                              std::stoi(url.substr(17, url.find('/', 17) - 17)));
                                          // onOpen runs after the address is recorded, so a
                                          // throwing hook still leaves the page's URL in opened.
                                          if (onOpen)
                                              onOpen();
                                      },
                                      out, world.clock};
    std::optional<BrowserReply> reply;
    std::string error;
    // Taken from openedAt, which stays 0 when no page was ever opened.
    double endedAt = 0; // seconds after the page was opened

    std::shared_ptr<Peer> add(double connectsAt, std::vector<std::pair<double, std::string>> sends, bool closes = false)
    {
        auto peer = std::make_shared<Peer>();
        peer->connectsAt = connectsAt;
        peer->sends = std::move(sends);
        peer->closes = closes;
        // upper_bound places a peer after any with the same connect time, so equal arrivals
        // connect in the order they were added.
        auto at = std::upper_bound(world.arriving.begin(), world.arriving.end(), connectsAt,
                                   [](double time, const std::shared_ptr<Peer>& other) { return time < other->connectsAt; });
        world.arriving.insert(at, peer);
        return peer;
    }

    // A request sent whole at once.
    std::shared_ptr<Peer> request(double connectsAt, const std::string& text) { return add(connectsAt, {{0.0, text}}); }

    // Any exception's text goes to error, and reply stays empty in that case.
    void run(const std::string& mode = "unlock", const std::optional<std::string>& expected = credential,
             const BrowserReplyCheck& check = {}, const ProofPageChoices& choices = {})
    {
        try {
            reply = runBrowserCeremony(services, mode, callerSalt, expected, choices, check);
        } catch (const std::exception& failure) {
            error = failure.what();
        }
        endedAt = world.clock.time - world.openedAt;
    }
};

}

TEST(BrowserCeremony, ServesThePageOnceAndKeepsWaitingThroughWrongRequests)
{
    SimCeremony ceremony;
    // The first valid page request, answered with the page.
    auto page = ceremony.request(0.1, pageRequest());
    std::vector<std::shared_ptr<Peer>> wrong;
    // Each of these differs from a valid request in the path, query, method, case or target; the
    // last adds a query to the result path and must not reach the result handler.
    for (const std::string& request : {
             std::string("GET /proof/{TOKEN}?x=1 HTTP/1.1\r\nHost: localhost:{PORT}\r\n\r\n"),
             std::string("GET /proof/{TOKEN}/ HTTP/1.1\r\nHost: localhost:{PORT}\r\n\r\n"),
             std::string("GET /proof/wrongtoken HTTP/1.1\r\nHost: localhost:{PORT}\r\n\r\n"),
             std::string("GET /result/{TOKEN} HTTP/1.1\r\nHost: localhost:{PORT}\r\n\r\n"),
             std::string("POST /proof/{TOKEN} HTTP/1.1\r\nContent-Length: 0\r\n\r\n"),
             std::string("get /proof/{TOKEN} HTTP/1.1\r\nHost: localhost:{PORT}\r\n\r\n"),
             std::string("GET /favicon.ico HTTP/1.1\r\nHost: localhost:{PORT}\r\n\r\n"),
             resultPost(validBody).replace(13, 7, "{TOKEN}?x"), // "POST /result/" is 13 characters
         })
        wrong.push_back(ceremony.request(0.2, request));
    // A head without its blank line is answered only after the server's receive timeout passes
    // without more bytes.
    auto noBlankLine = ceremony.request(0.2, "GET /proof/{TOKEN} HTTP/1.1\r\n");
    auto noLength = ceremony.request(0.2, "POST /result/{TOKEN} HTTP/1.1\r\nContent-Length:\r\n\r\n");
    // A length too large for any integer type is malformed, not a huge wait.
    auto hugeLength =
        ceremony.request(0.2, "POST /result/{TOKEN} HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n");
    // The valid result ends the ceremony, so the peers above must all have been answered earlier.
    auto result = ceremony.request(1.0, resultPost(validBody));
    ceremony.run();

    ASSERT_EQ(ceremony.error, "");
    ASSERT_TRUE(ceremony.reply);
    EXPECT_EQ(ceremony.reply->credentialID, credential);
    EXPECT_TRUE(ceremony.reply->prfOutput.equals(std::string(32, 'p')));
    EXPECT_EQ(ceremony.out.str(), "Safari opened for the unlock ceremony. Complete its passkey prompt within five minutes.\n");
    EXPECT_TRUE(ceremony.opened.at(0).starts_with("http://localhost:4242/proof/"));
    // 32 base64url characters, the page's unguessable part of the address.
    EXPECT_EQ(ceremony.world.exchange.token.size(), 32u);
    EXPECT_TRUE(isBase64URLText(ceremony.world.exchange.token));

    const std::string& answer = page->answer;
    // The body starts after the blank line, and Content-Length must match its actual size.
    std::size_t bodyAt = answer.find("\r\n\r\n") + 4;
    EXPECT_EQ(answer.substr(0, bodyAt), "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
                                            + std::to_string(answer.size() - bodyAt)
                                            + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n");
    EXPECT_NE(answer.find("const token = \"" + ceremony.world.exchange.token + "\";"), std::string::npos);
    EXPECT_NE(answer.find("const existingCredential = \"" + credential + "\";"), std::string::npos);
    EXPECT_NE(answer.find("const salt = \"" + base64URLEncode(callerSalt) + "\";"), std::string::npos)
        << "the page asks for the caller's salt";
    EXPECT_EQ(ceremony.world.exchange.resultKey.size(), 32u);
    // The key reaches only whoever fetched the page, not whoever saw the address.
    EXPECT_EQ(ceremony.opened[0].find(ceremony.world.exchange.resultKey), std::string::npos)
        << "the result key is never in the address";
    for (const auto& peer : wrong)
        EXPECT_EQ(peer->answer, notFound);
    EXPECT_EQ(noBlankLine->answer, malformed);
    // 0.2 is when the peer sent its partial head; the answer comes one receive timeout later.
    EXPECT_NEAR(noBlankLine->answeredAt, 0.2 + httpReceiveTimeout, 1e-9) << "read until the sender pauses";
    EXPECT_EQ(noLength->answer, malformed);
    EXPECT_EQ(hugeLength->answer, malformed);
    EXPECT_EQ(result->answer, unlockAccepted);
    // The body arrived whole with its declared length, so it is answered at the moment it arrived.
    EXPECT_NEAR(result->answeredAt, 1.0, 1e-9) << "a known length needs no pause";
}

// Each ceremony draws its own token, user identifier and result key; the
// salt is the caller's.
TEST(BrowserCeremony, EveryPageHasItsOwnSecretsAndTheCallersSalt)
{
    // Two separate enroll ceremonies with no expected credential, so each page draws its own
    // secrets.
    std::vector<std::string> pages;
    for (int run = 0; run < 2; ++run) {
        SimCeremony ceremony;
        auto page = ceremony.request(0.1, pageRequest());
        ceremony.request(0.2, resultPost(validBody));
        ceremony.run("enroll", std::nullopt);
        ASSERT_EQ(ceremony.error, "");
        pages.push_back(page->answer);
    }
    // Reads a script constant out of a page by name; an absent constant fails the EXPECT and gives
    // an empty string.
    auto constant = [](const std::string& page, const std::string& name) {
        std::smatch match;
        EXPECT_TRUE(std::regex_search(page, match, std::regex("const " + name + " = \"([^\"]*)\";"))) << name;
        return match[1].str();
    };
    for (std::string name : {"token", "userID", "resultKey"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(constant(pages[0], name), constant(pages[1], name));
    }
    // userID decodes to 16 bytes.
    EXPECT_EQ(base64URLDecode(constant(pages[0], "userID")).value().size(), 16u);
    EXPECT_EQ(constant(pages[0], "salt"), base64URLEncode(callerSalt));
    EXPECT_EQ(constant(pages[1], "salt"), base64URLEncode(callerSalt));
}

// Whoever reads the page's address can post to it; only the page's own fetch
// gets a hearing: with its result key, from its origin, as JSON, to its host.
TEST(BrowserCeremony, ForbidsAResultThatDoesNotComeFromThePage)
{
    struct Case {
        const char* name;
        std::map<std::string, std::string> changes;
    };
    // Each case changes one thing about the page's own post; with every change the answer must be
    // 403 and the ceremony must go on.
    const Case forbiddenCases[] = {
        {"no result key", {{"Ferrolatch-Result-Key", ""}}},
        {"another result key", {{"Ferrolatch-Result-Key", "Ferrolatch-Result-Key: AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}}},
        {"a shorter result key", {{"Ferrolatch-Result-Key", "Ferrolatch-Result-Key: A"}}},
        {"the result key twice", {{"X", "Ferrolatch-Result-Key: {KEY}"}}},
        {"no origin", {{"Origin", ""}}},
        {"another site", {{"Origin", "Origin: http://evil.example"}}},
        {"another port", {{"Origin", "Origin: http://localhost:1"}}},
        {"https", {{"Origin", "Origin: https://localhost:{PORT}"}}},
        {"an opaque origin", {{"Origin", "Origin: null"}}},
        {"127.0.0.1 as origin", {{"Origin", "Origin: http://127.0.0.1:{PORT}"}}},
        {"a form's text/plain", {{"Content-Type", "Content-Type: text/plain"}}},
        {"a form's urlencoded body", {{"Content-Type", "Content-Type: application/x-www-form-urlencoded"}}},
        {"no content type", {{"Content-Type", ""}}},
        {"no host", {{"Host", ""}}},
        {"another host", {{"Host", "Host: evil.example:{PORT}"}}},
        {"the address for a host", {{"Host", "Host: [::1]:{PORT}"}}},
    };
    // All refusals arrive at 0.5, before the accepted post at 1.0 ends the ceremony.
    SimCeremony ceremony;
    ceremony.request(0.1, pageRequest());
    std::vector<std::shared_ptr<Peer>> refused;
    for (const Case& c : forbiddenCases)
        refused.push_back(ceremony.request(0.5, resultPost(validBody, c.changes)));
    // Accepted as the page's own, whatever the case and parameters.
    auto accepted = ceremony.request(
        1.0, resultPost(validBody, {{"Origin", "origin: http://LOCALHOST:{PORT}"},
                                    {"Content-Type", "content-type: Application/JSON; charset=utf-8"},
                                    {"Host", "HOST: Localhost:{PORT}"}}));
    ceremony.run();
    ASSERT_EQ(ceremony.error, "");
    for (std::size_t index = 0; index < refused.size(); ++index)
        EXPECT_EQ(refused[index]->answer, forbidden) << forbiddenCases[index].name;
    EXPECT_EQ(accepted->answer, unlockAccepted);
}

TEST(BrowserCeremony, ForbidsThePageToAnotherHostWithoutServingIt)
{
    SimCeremony ceremony;
    // Refused requests for the page do not count as serving it, so the page can still be served at
    // 0.3.
    auto rebound = ceremony.request(0.1, pageRequest("evil.example:{PORT}"));
    auto hostless = ceremony.request(0.2, "GET /proof/{TOKEN} HTTP/1.1\r\n\r\n");
    auto page = ceremony.request(0.3, pageRequest());
    ceremony.request(0.5, resultPost(validBody));
    ceremony.run();
    ASSERT_EQ(ceremony.error, "");
    EXPECT_EQ(rebound->answer, forbidden);
    EXPECT_EQ(hostless->answer, forbidden);
    EXPECT_TRUE(page->answer.starts_with("HTTP/1.1 200 OK\r\n"));
}

// Someone who read the address may ask first; the browser's own request then
// comes second and ends the ceremony, so the race is never silent.
TEST(BrowserCeremony, ASecondRequestForThePageEndsTheCeremony)
{
    SimCeremony ceremony;
    // The first request receives the page; the second, at 0.4, stops everything.
    auto first = ceremony.request(0.1, pageRequest());
    auto second = ceremony.request(0.4, pageRequest());
    auto later = ceremony.request(0.6, resultPost(validBody));
    ceremony.run();
    EXPECT_EQ(ceremony.error, "the proof page was opened twice; another program may have read its address");
    EXPECT_FALSE(ceremony.reply);
    EXPECT_TRUE(first->answer.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(second->answer,
              plainResponse("403 Forbidden", "This proof page was already opened. Ferrolatch stopped the ceremony."));
    // The ceremony ends at the second request, so the post at 0.6 is never answered.
    EXPECT_NEAR(ceremony.endedAt, 0.4, 1e-9);
    EXPECT_EQ(later->answer, "");
    // The listener's destructor sets this, showing the listener was torn down.
    EXPECT_TRUE(ceremony.sockets.closed);
}

TEST(BrowserCeremony, AcceptsAChunkedResultAndAnswersByMode)
{
    // The first chunk is 0x1a = 26 bytes of the body and the rest follows in a second chunk, its
    // size written in hex with a chunk extension the server must skip. The Content-Length line is
    // replaced by Transfer-Encoding.
    std::string first = validBody.substr(0, 0x1a);
    std::string rest = validBody.substr(0x1a);
    std::ostringstream size;
    size << std::hex << rest.size();
    std::string chunked = resultPost("1a\r\n" + first + "\r\n" + size.str() + ";ext=1\r\n" + rest + "\r\n0\r\n\r\n",
                                     {{"Content-Length", "Transfer-Encoding: chunked"}});
    SimCeremony ceremony;
    ceremony.request(0.1, pageRequest());
    auto result = ceremony.request(0.2, chunked);
    ceremony.run("enroll", std::nullopt);
    ASSERT_EQ(ceremony.error, "");
    EXPECT_EQ(ceremony.reply->credentialID, credential);
    EXPECT_EQ(result->answer,
              plainResponse("200 OK", "Passkey enrolled. Ferrolatch is creating and sealing the disposable APFS proof."));
}

// The first result from the page that fails its checks ends the ceremony
// with that failure, and the page is told why.
TEST(BrowserCeremony, RejectsAFaultyResultAndEndsWithItsFailure)
{
    // A result body with the given credential and PRF text, with no other members.
    auto reply = [](const std::string& id, const std::string& prf) {
        return R"({"credentialID":")" + id + R"(","prfOutput":")" + prf + R"("})";
    };
    auto chunkedPost = [](const std::string& encodedBody) {
        return resultPost(encodedBody, {{"Content-Length", "Transfer-Encoding: chunked"}});
    };
    struct Case {
        const char* name;
        std::optional<std::string> expected;
        std::string request;
        std::string error;
    };
    // Each case runs in its own ceremony; the failure's text is both the ceremony's error and the
    // page's 400 answer after "Rejected: ".
    const Case cases[] = {
        {"another credential", credential, resultPost(reply("T3RoZXI", prf32)), "browser returned a different credential"},
        {"a 31-byte PRF output", credential, resultPost(reply(credential, base64URLEncode(std::string(31, 'p')))),
         "passkey PRF output was 31 bytes, expected 32"},
        {"a 2,049-character PRF output", credential, resultPost(reply(credential, std::string(2049, '!'))),
         "browser reply exceeded proof bounds"},
        {"a 2,049-character credential", std::nullopt, resultPost(reply(std::string(2049, 'A'), prf32)),
         "browser reply exceeded proof bounds"},
        {"a PRF output that is not base64url", credential, resultPost(reply(credential, "not*base64")),
         "browser returned malformed Base64URL"},
        {"a credential that could not stand in a manifest", std::nullopt, resultPost(reply("a\\\"b", prf32)),
         "browser returned malformed Base64URL"},
        {"a missing key", credential, resultPost(R"({"credentialID":"Q3JlZGVudGlhbC0x"})"),
         "The data couldn’t be read because it is missing: no value for key \"prfOutput\"."},
        {"not JSON", credential, resultPost("credentialID=x"),
         "The data couldn’t be read because it isn’t in the correct format: the given data was not valid JSON."},
        {"a body cut short", credential, resultPost("{\"a\":", {{"Content-Length", "Content-Length: 500"}}),
         "The data couldn’t be read because it isn’t in the correct format: the given data was not valid JSON."},
        {"a 0x chunk size", credential, chunkedPost("0x5\r\nhello\r\n0\r\n\r\n"), "invalid chunk-size line"},
        {"a signed chunk size", credential, chunkedPost("-5\r\nhello\r\n0\r\n\r\n"), "invalid chunk-size line"},
        {"a bad chunk terminator", credential, chunkedPost("5\r\nhelloXX0\r\n\r\n"), "invalid chunk terminator"},
        {"no terminal chunk", credential, chunkedPost("5\r\nhello\r\n"), "chunked request omitted its terminal chunk"},
    };
    // The page request comes first, so the post carries a valid result key and reaches the checks
    // on its body.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimCeremony ceremony;
        ceremony.request(0.1, pageRequest());
        auto result = ceremony.request(0.2, c.request);
        ceremony.run("unlock", c.expected);
        EXPECT_EQ(ceremony.error, c.error);
        EXPECT_FALSE(ceremony.reply);
        EXPECT_EQ(result->answer, plainResponse("400 Bad Request", "Rejected: " + c.error));
    }
}

// Where the caller can tell a wrong PRF output, the page hears the verdict:
// success only after the check, its refusal otherwise.
TEST(BrowserCeremony, AnswersThePageOnlyAfterTheCallersCheck)
{
    // The same run with the caller's check passing and failing.
    for (bool passes : {true, false}) {
        SCOPED_TRACE(passes);
        SimCeremony ceremony;
        ceremony.request(0.1, pageRequest());
        auto result = ceremony.request(0.2, resultPost(validBody));
        std::string answeredBeforeCheck = "not checked";
        // The check records what the peer had been sent when it ran; empty means the server
        // answered only after the check.
        ceremony.run("unlock", credential, [&](const BrowserReply& reply) {
            answeredBeforeCheck = result->answer;
            EXPECT_TRUE(reply.prfOutput.equals(std::string(32, 'p')));
            if (!passes)
                throw ProofError("authentication failure");
        });
        EXPECT_EQ(answeredBeforeCheck, "");
        if (passes) {
            EXPECT_EQ(ceremony.error, "");
            EXPECT_EQ(result->answer, unlockAccepted);
        } else {
            EXPECT_EQ(ceremony.error, "authentication failure");
            EXPECT_EQ(result->answer, plainResponse("400 Bad Request", "Rejected: authentication failure"));
        }
    }
}

// Nine clients trickling a byte every 0.2 s and two hundred that connect and
// say nothing, all at once, before the browser: its page and its result are
// answered the moment they arrive.
TEST(BrowserCeremony, SlowAndSilentClientsDoNotHoldTheBrowserBack)
{
    SimCeremony ceremony;
    std::vector<std::shared_ptr<Peer>> tricklers, silent;
    // Nine peers from 0.00 to 0.08 s, each sending one byte every 0.2 s for 39.8 s and never
    // finishing a head.
    for (int index = 0; index < 9; ++index) {
        std::vector<std::pair<double, std::string>> bytes;
        for (int step = 0; step < 200; ++step)
            bytes.push_back({0.2 * step, "G"});
        tricklers.push_back(ceremony.add(0.01 * index, bytes));
    }
    // Two hundred peers that connect between 0 and 0.199 s and send nothing.
    for (int index = 0; index < 200; ++index)
        silent.push_back(ceremony.add(0.001 * index, {}));
    // A header in time, then a body that trickles for longer than any request may take.
    std::vector<std::pair<double, std::string>> slowBody {{0.0, "POST /x HTTP/1.1\r\nContent-Length: 999\r\n\r\n"}};
    // 199 bytes trickle in, far short of the 999 declared.
    for (int step = 1; step < 200; ++step)
        slowBody.push_back({0.2 * step, "x"});
    auto bodyTrickler = ceremony.add(0.05, slowBody);
    auto page = ceremony.request(0.3, pageRequest());
    auto result = ceremony.request(2.0, resultPost(validBody));
    ceremony.run();

    ASSERT_EQ(ceremony.error, "");
    EXPECT_NEAR(page->answeredAt, 0.3, 1e-9);
    EXPECT_TRUE(page->answer.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_NEAR(result->answeredAt, 2.0, 1e-9);
    EXPECT_NEAR(ceremony.endedAt, 2.0, 1e-9);
    for (const auto& peer : silent) {
        EXPECT_EQ(peer->answer, malformed);
        // The last silent peer connects at 0.199, so a quarter-second limit answers every one of
        // them before 0.449.
        EXPECT_LT(peer->answeredAt, 0.5) << "silent for a quarter second";
    }
    for (const auto& peer : tricklers) {
        EXPECT_EQ(peer->answer, malformed);
        // Each trickler's answer time is its own connect time plus the head deadline, not a shared
        // cut-off.
        EXPECT_NEAR(peer->answeredAt, peer->connectsAt + httpHeadSeconds, 1e-9) << "cut off at the head's deadline";
    }
    // Connected at 0.05, the body trickler is still within its read limit when the result at 2.0
    // ends the ceremony, so it gets no answer; it is closed only by the server dropping it.
    EXPECT_EQ(bodyTrickler->answer, "") << "still being read when the ceremony ended";
    EXPECT_TRUE(bodyTrickler->closedByServer);
}

// A body that trickles is read for ten seconds at most; the ceremony serves
// others meanwhile, and never reads past its deadline.
TEST(BrowserCeremony, ATricklingBodyIsCutOffAfterTenSecondsAndAtTheDeadline)
{
    // Declares 99999 bytes, then sends one byte every 0.2 s for 399.8 s.
    auto trickling = [](SimCeremony& ceremony) {
        std::vector<std::pair<double, std::string>> bytes {{0.0, "POST /x HTTP/1.1\r\nContent-Length: 99999\r\n\r\n"}};
        for (int step = 1; step < 2000; ++step)
            bytes.push_back({0.2 * step, "x"});
        return ceremony.add(0.0, bytes);
    };
    SimCeremony bounded;
    auto cut = trickling(bounded);
    bounded.request(0.1, pageRequest());
    // The post at 20.0 ends the ceremony well after the trickler is cut off.
    bounded.request(20.0, resultPost(validBody));
    bounded.run();
    ASSERT_EQ(bounded.error, "");
    EXPECT_EQ(cut->answer, notFound);
    // Connected at 0.0 and cut off at 10.0; /x is unknown, so the answer is 404.
    EXPECT_NEAR(cut->answeredAt, 10.0, 1e-9);

    SimCeremony unbounded;
    // With the read limit lifted and no page request, only the 300-second ceremony deadline stops
    // the trickler.
    unbounded.services.requestReadSeconds = 1e9;
    auto held = trickling(unbounded);
    unbounded.run();
    EXPECT_EQ(unbounded.error, "passkey ceremony timed out");
    EXPECT_NEAR(held->answeredAt, 300.0, 1e-9);
    EXPECT_NEAR(unbounded.endedAt, 300.0, 1e-9);
}

// The identifier stands unescaped in the page's script; one that is not
// base64url text never gets as far as a socket.
TEST(BrowserCeremony, RefusesAnExpectedCredentialThatIsNotBase64URLBeforeOpeningAnything)
{
    // Quoting, markup, a space, padding, '+' and the empty string are each refused.
    for (std::string bad : {std::string("abc\";alert(1);\""), std::string("</script><script>x"), std::string("a b"),
                            std::string("YWJj="), std::string("YW+j"), std::string("")}) {
        SCOPED_TRACE(bad);
        SimCeremony ceremony;
        ceremony.run("unlock", bad);
        EXPECT_EQ(ceremony.error, "browser returned malformed Base64URL");
        // Refused before any listen and before the browser opens.
        EXPECT_EQ(ceremony.sockets.listens, 0);
        EXPECT_TRUE(ceremony.opened.empty());
        EXPECT_EQ(ceremony.out.str(), "");
    }
}

TEST(BrowserCeremony, NamesTheSetUpStepThatFailed)
{
    struct Case {
        LoopbackSetupFailure failure;
        const char* message;
    };
    // Each setup failure other than an address in use ends the ceremony after one listen, with its
    // own message.
    for (const Case& c : {Case {LoopbackSetupFailure::Socket, "could not create local proof socket"},
                          Case {LoopbackSetupFailure::Bind, "could not bind the localhost proof server"},
                          Case {LoopbackSetupFailure::Address, "could not resolve the localhost proof port"}}) {
        SimCeremony ceremony;
        ceremony.sockets.failures = {c.failure};
        ceremony.run();
        EXPECT_EQ(ceremony.error, c.message);
        EXPECT_EQ(ceremony.sockets.listens, 1);
        EXPECT_TRUE(ceremony.opened.empty());
    }
}

// A port of which someone else holds an address is never used: another one
// is, and after sixteen such ports the ceremony gives up before any page opens.
TEST(BrowserCeremony, TakesAnotherPortWhenSomeoneElseHoldsAnAddress)
{
    SimCeremony retried;
    // Two ports in use, then success on the third listen, so the page is at 4241 + 3 = 4244.
    retried.sockets.failures = {LoopbackSetupFailure::AddressInUse, LoopbackSetupFailure::AddressInUse};
    retried.request(0.1, pageRequest());
    retried.request(0.2, resultPost(validBody));
    retried.run();
    ASSERT_EQ(retried.error, "");
    EXPECT_EQ(retried.sockets.listens, 3);
    ASSERT_EQ(retried.opened.size(), 1u);
    EXPECT_TRUE(retried.opened[0].starts_with("http://localhost:4244/proof/"));

    SimCeremony crowded;
    // Sixteen refusals in a row use up every attempt, so the failing listens are all the listens
    // there are.
    crowded.sockets.failures = std::deque<LoopbackSetupFailure>(16, LoopbackSetupFailure::AddressInUse);
    crowded.run();
    EXPECT_EQ(crowded.error, "could not bind the localhost proof server");
    EXPECT_EQ(crowded.sockets.listens, 16);
    EXPECT_TRUE(crowded.opened.empty());
}

TEST(BrowserCeremony, ClosesTheListenerWhenTheBrowserCannotBeOpened)
{
    SimCeremony ceremony;
    // Opening the browser throws; the listener must still be closed, and the "Safari opened" line
    // must not be printed.
    ceremony.onOpen = [] { throw ProofError("open failed: no Safari"); };
    ceremony.run();
    EXPECT_EQ(ceremony.error, "open failed: no Safari");
    EXPECT_TRUE(ceremony.sockets.closed);
    EXPECT_EQ(ceremony.out.str(), "");
}

TEST(BrowserCeremony, TimesOutAfterThreeHundredSecondsAndClosesTheListener)
{
    SimCeremony ceremony;
    // No peers, so the clock jumps straight to the 300-second deadline.
    ceremony.run();
    EXPECT_EQ(ceremony.error, "passkey ceremony timed out");
    EXPECT_TRUE(ceremony.sockets.closed);
    EXPECT_NEAR(ceremony.endedAt, 300.0, 1e-9);
}

namespace {

struct SteadyClock final : Clock {
    double now() override
    {
        // Seconds of the steady clock, which never goes back.
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
};

// One request on its own connection to the address; the whole answer, up to
// the server's close.
std::string roundTrip(int family, std::uint16_t port, const std::string& request)
{
    // Connects to the loopback address of the given family. A failed connect skips the send and
    // returns an empty answer.
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address {};
    socklen_t length = 0;
    if (family == AF_INET) {
        auto* ipv4 = reinterpret_cast<sockaddr_in*>(&address);
        ipv4->sin_family = AF_INET;
        ipv4->sin_port = htons(port);
        ipv4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *ipv4;
    } else {
        auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&address);
        ipv6->sin6_family = AF_INET6;
        ipv6->sin6_port = htons(port);
        ipv6->sin6_addr = in6addr_loopback;
        length = sizeof *ipv6;
    }
    // Limits each recv to 5 s, so a server that never closes still lets the loop end.
    timeval timeout {5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) {
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[65536];
        ssize_t count;
        // Reads until the server closes (0) or recv fails or times out (-1).
        while ((count = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
            answer.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    return answer;
}

}

// The same ceremony over real sockets: the page fetched over ::1, as a
// browser tries first, the result posted over 127.0.0.1.
TEST(BrowserCeremony, ServesBothAddressesOfLocalhostOverRealSockets)
{
    PosixLoopbackSockets sockets;
    SteadyClock clock;
    std::ostringstream out;
    Exchange exchange;
    std::string pageAnswer, resultAnswer;
    std::thread client;
    BrowserCeremonyServices services {sockets,
                                      [&](const std::string& url) {
                                          exchange.token = url.substr(url.rfind('/') + 1);
                                          exchange.port = static_cast<std::uint16_t>(
                                              std::stoi(url.substr(17, url.find('/', 17) - 17)));
                                          // The client runs on its own thread, started from the
                                          // open callback, so it talks to the server while the
                                          // ceremony serves. It fetches the page over ::1, learns
                                          // the key, then posts over 127.0.0.1.
                                          client = std::thread([&] {
                                              pageAnswer = roundTrip(AF_INET6, exchange.port, exchange.fill(pageRequest()));
                                              exchange.learnFrom(pageAnswer);
                                              resultAnswer =
                                                  roundTrip(AF_INET, exchange.port, exchange.fill(resultPost(validBody)));
                                          });
                                      },
                                      out, clock, 20.0};
    std::string error;
    try {
        BrowserReply reply = runBrowserCeremony(services, "unlock", callerSalt, credential);
        EXPECT_EQ(reply.credentialID, credential);
    } catch (const std::exception& failure) {
        error = failure.what();
    }
    // The thread exists only if the open callback ran, so join only then, whether the ceremony
    // returned or threw.
    if (client.joinable())
        client.join();
    EXPECT_EQ(error, "");
    EXPECT_TRUE(pageAnswer.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n")) << pageAnswer;
    EXPECT_EQ(resultAnswer, unlockAccepted);
}

TEST(BrowserCeremony, AnUnlockForSeveralPasskeysAcceptsAnyOfThemAndNoOther)
{
    const std::string spare = "U3BhcmUtMg";
    // One extra passkey, given as its credential paired with its salt, and nothing in the second
    // list.
    const ProofPageChoices choices {{{spare, "c2FsdC0y"}}, {}};
    auto body = [](const std::string& id) { return R"({"credentialID":")" + id + R"(","prfOutput":")" + prf32 + "\"}"; };
    struct Case {
        const char* name;
        std::string answering;
        std::string error;
    };
    const Case cases[] = {
        {"the first", credential, ""},
        {"the other", spare, ""},
        {"one not offered", "T3RoZXI", "browser returned a different credential"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimCeremony ceremony;
        auto page = ceremony.request(0.1, pageRequest());
        ceremony.request(0.2, resultPost(body(c.answering)));
        ceremony.run("unlock", credential, {}, choices);
        EXPECT_EQ(ceremony.error, c.error);
        // A reply exists exactly when no error was expected.
        EXPECT_EQ(ceremony.reply.has_value(), c.error.empty());
        if (ceremony.reply) {
            EXPECT_EQ(ceremony.reply->credentialID, c.answering);
        }
        // Each run's page lists the extra passkey, as a credential and salt pair, in its script.
        EXPECT_NE(page->answer.find("const otherCredentials = [[\"" + spare + "\", \"c2FsdC0y\"]];"),
                  std::string::npos);
    }
}

TEST(BrowserCeremony, RefusesAChoiceThatIsNotBase64URLBeforeOpeningAnything)
{
    // Non-base64url text in an extra credential, in its salt, or in the second list is refused
    // before anything is opened.
    for (const ProofPageChoices& choices :
         {ProofPageChoices {{{"a\"b", "c2FsdA"}}, {}}, ProofPageChoices {{{"YQ", "</script>"}}, {}},
          ProofPageChoices {{}, {"x y"}}}) {
        SimCeremony ceremony;
        ceremony.run("unlock", credential, {}, choices);
        EXPECT_EQ(ceremony.error, "browser returned malformed Base64URL");
        EXPECT_TRUE(ceremony.opened.empty()) << "nothing opened";
    }
}
