/*
 * Runs a one-shot passkey ceremony. It checks the identifiers, listens on a localhost port, opens
 * a browser at a secret proof path, and serves requests until one POST carries an accepted reply
 * or the deadline passes. ProofServer owns the connections, reads all of them as data arrives, and
 * hands each finished request to Ceremony, which routes and answers it and returns a reply, a
 * failure or neither. Ceremony's only changing state is whether the page was served, so a second
 * page request ends the ceremony. A rejected result body also ends it, and its exception is
 * rethrown from run.
 */
#include "ceremony/browser_ceremony.h"

#include "ceremony/proof_page.h"
#include "common/ascii_case.h"
#include "common/errors.h"
#include "crypto/base64url.h"
#include "crypto/random.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <vector>

namespace ferrolatch {

namespace {

constexpr std::string_view textPlain = "text/plain; charset=utf-8";

// Neither field set means the request was answered and the server keeps waiting.
struct ServedRequest {
    std::optional<BrowserReply> reply; // the accepted result
    std::exception_ptr failure;        // ends the ceremony
};

std::string acceptedText(const std::string& mode)
{
    if (mode == "enroll")
        return "Passkey enrolled. Ferrolatch is creating and sealing the disposable APFS proof.";
    return "Passkey accepted. Ferrolatch is verifying the disposable APFS proof.";
}

bool equalInConstantTime(std::string_view a, std::string_view b)
{
    // Lengths are compared plainly; only the contents go through CRYPTO_memcmp, whose time does
    // not depend on where the bytes differ.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The media type without its parameters.
std::string_view mediaType(std::string_view contentType)
{
    // For example, "application/json ; charset=utf-8" gives "application/json"; leading whitespace
    // is not trimmed.
    std::string_view type = contentType.substr(0, contentType.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t'))
        type.remove_suffix(1);
    return type;
}

// Routes and answers one finished request of the ceremony's page.
class Ceremony {
public:
    // m_mode and m_check are stored as references, so the caller's mode and check must outlive the
    // Ceremony.
    Ceremony(const std::string& mode, std::uint16_t port, const ProofPageInputs& page, const BrowserReplyCheck& check)
        : m_mode(mode), m_token(page.token), m_resultKey(page.resultKey), m_page(proofPage(page)),
          m_host("localhost:" + std::to_string(port)), m_origin("http://" + m_host),
          m_accepted(acceptedCredentials(page)), m_check(check)
    {
    }

    ServedRequest serve(LoopbackConnection& connection, const HTTPRequestReader& request)
    {
        // Header text exists only when the reader saw no malformed input and requestHeaderText
        // accepts the header bytes.
        std::optional<std::string> header = request.malformed() ? std::nullopt : requestHeaderText(request.bytes());
        if (!header) {
            answer(connection, "400 Bad Request", "Malformed request");
            return {};
        }
        std::string firstLine = header->substr(0, header->find_first_of("\r\n"));
        // The trailing space makes the token match exactly: "GET /proof/abcd " does not start with
        // "GET /proof/abc ".
        if (firstLine.starts_with("GET /proof/" + m_token + " "))
            return servePage(connection, *header);
        if (!firstLine.starts_with("POST /result/" + m_token + " ")) {
            answer(connection, "404 Not Found", "Not found");
            return {};
        }
        if (!fromThePage(*header)) {
            answer(connection, "403 Forbidden", "Forbidden");
            return {};
        }
        try {
            // Only a header that is valid UTF-8 can name the route, so its
            // text is exactly the bytes before the blank line.
            SecretBuffer body = decodeRequestBody(request.bytes().subspan(header->size() + 4), *header);
            // The reply must name one of the accepted credentials; the optional check then runs,
            // and any throw from either turns into a 400 answer.
            BrowserReply reply = readBrowserReply(body.bytes(), m_accepted);
            if (m_check)
                m_check(reply);
            answer(connection, "200 OK", acceptedText(m_mode));
            return {std::move(reply), nullptr};
        } catch (const std::exception& rejection) {
            answer(connection, "400 Bad Request", "Rejected: " + std::string(rejection.what()));
            // The rejection is returned as a failure, so the server ends the ceremony instead of
            // waiting for another attempt.
            return {std::nullopt, std::current_exception()};
        }
    }

private:
    // In "unlock", the passkey the page asks for first and the others it also
    // offers; in "enroll", any new one.
    static std::vector<std::string> acceptedCredentials(const ProofPageInputs& page)
    {
        // The expected credential, when there is one, comes first, followed by the other offered
        // ones in their given order.
        std::vector<std::string> accepted;
        if (page.existingCredential)
            accepted.push_back(*page.existingCredential);
        for (const auto& [credential, salt] : page.choices.otherCredentials)
            accepted.push_back(credential);
        return accepted;
    }

    ServedRequest servePage(LoopbackConnection& connection, const std::string& header)
    {
        // Host is checked before the served flag, so a request with a foreign Host gets a 403
        // without using up the page.
        if (!hostIsOurs(header)) {
            answer(connection, "403 Forbidden", "Forbidden");
            return {};
        }
        // Whoever asks first gets the page and its result key. A second
        // request means the address reached someone else: maybe first.
        if (m_pageServed) {
            answer(connection, "403 Forbidden", "This proof page was already opened. Ferrolatch stopped the ceremony.");
            return {std::nullopt, std::make_exception_ptr(ProofError(proofPageOpenedTwiceMessage))};
        }
        m_pageServed = true;
        writeResponse(connection, httpResponse("200 OK", "text/html; charset=utf-8", m_page));
        return {};
    }

    bool hostIsOurs(const std::string& header) const
    {
        std::optional<std::string_view> host = headerField(header, "Host");
        return host && equalIgnoringASCIICase(*host, m_host);
    }

    // The page's own fetch: its result key, from its origin, as JSON. A
    // simple cross-site form can send none of these.
    bool fromThePage(const std::string& header) const
    {
        std::optional<std::string_view> origin = headerField(header, "Origin");
        std::optional<std::string_view> type = headerField(header, "Content-Type");
        std::optional<std::string_view> key = headerField(header, proofResultKeyField);
        return hostIsOurs(header) && origin && equalIgnoringASCIICase(*origin, m_origin) && type
            && equalIgnoringASCIICase(mediaType(*type), "application/json") && key
            && equalInConstantTime(*key, m_resultKey);
    }

    static void answer(LoopbackConnection& connection, std::string_view status, std::string_view body)
    {
        writeResponse(connection, httpResponse(status, textPlain, body));
    }

    const std::string& m_mode;
    std::string m_token;
    std::string m_resultKey;
    std::string m_page;
    std::string m_host;
    std::string m_origin;
    std::vector<std::string> m_accepted;
    const BrowserReplyCheck& m_check;
    bool m_pageServed = false;
};

// A connection being read, with the times that end its reading.
struct Client {
    // Owned by the client and destroyed when serveFinished erases it.
    std::unique_ptr<LoopbackConnection> connection;
    HTTPRequestReader request;
    // The time by which the request head must be complete.
    double headDeadline;
    // The time by which the whole request must be read, never later than the ceremony's deadline.
    double readDeadline;
    // The time of the last non-empty read, from which the idle timeout counts.
    double lastByte;
    bool ended = false;

    // When its reading is over unless more bytes come first.
    double readingEndsAt() const
    {
        // For example, with readDeadline 30, lastByte 10 and a receive timeout of 5, reading ends
        // at 15; while the head is incomplete, a headDeadline of 12 brings it to 12.
        double end = std::min(readDeadline, lastByte + httpReceiveTimeout);
        return request.headComplete() ? end : std::min(end, headDeadline);
    }
    // A timed-out request also counts as finished and still goes to the ceremony, which answers
    // whatever arrived.
    bool finished(double now) const { return ended || request.complete() || now >= readingEndsAt(); }
};

// Reads every connection at once, so that a silent or trickling client
// costs the others nothing, and hands each finished request to the ceremony.
class ProofServer {
public:
    ProofServer(BrowserCeremonyServices& services, LoopbackListener& listener, Ceremony& ceremony)
        : m_services(services), m_listener(listener), m_ceremony(ceremony)
    {
    }

    BrowserReply run()
    {
        Clock& clock = m_services.clock;
        // The deadline is fixed once per run; every client's read deadline is capped by it.
        m_deadline = clock.now() + m_services.deadlineSeconds;
        while (clock.now() < m_deadline) {
            // The loop wakes at least once a second, and sooner for any client whose reading ends
            // earlier.
            double wakeAt = std::min(m_deadline, clock.now() + 1.0);
            std::vector<LoopbackConnection*> waitingOn;
            for (const Client& client : m_clients) {
                wakeAt = std::min(wakeAt, client.readingEndsAt());
                waitingOn.push_back(client.connection.get());
            }
            // New connections are waited for only while fewer than the bound are open.
            LoopbackReadiness ready = m_listener.wait(waitingOn, m_clients.size() < proofServerConnectionBound,
                                                      std::max(0.0, wakeAt - clock.now()));
            // Nothing was ready, so the clock idles until the earliest wake time.
            if (!ready.newConnection && ready.readable.empty())
                clock.idleUntil(wakeAt);
            // Readable indexes follow waitingOn's order, which is m_clients' order, because no
            // client is added or removed before this loop.
            for (std::size_t index : ready.readable)
                read(m_clients.at(index));
            // Finished requests are served before new connections are accepted, so new clients
            // join only in the next round.
            if (std::optional<BrowserReply> reply = serveFinished())
                return std::move(*reply);
            if (ready.newConnection)
                acceptWaiting();
        }
        throw ProofError("passkey ceremony timed out");
    }

private:
    void read(Client& client)
    {
        // Receives into the reader's free space; a read may bring zero bytes.
        LoopbackReceived received = client.connection->receive(client.request.space());
        client.request.received(received.count);
        client.ended = received.ended;
        // Only non-empty reads move lastByte, so a client that sends nothing still reaches its
        // idle timeout.
        if (received.count > 0)
            client.lastByte = m_services.clock.now();
    }

    std::optional<BrowserReply> serveFinished()
    {
        double now = m_services.clock.now();
        // erase returns the next position; every finished client is served once and then dropped,
        // whatever its answer was.
        for (auto client = m_clients.begin(); client != m_clients.end();) {
            if (!client->finished(now)) {
                ++client;
                continue;
            }
            ServedRequest served = m_ceremony.serve(*client->connection, client->request);
            client = m_clients.erase(client);
            // A failure is rethrown after its client is erased, which ends the ceremony with the
            // remaining clients unserved.
            if (served.failure)
                std::rethrow_exception(served.failure);
            if (served.reply)
                return std::move(served.reply);
        }
        return std::nullopt;
    }

    void acceptWaiting()
    {
        // Accepts until the bound is reached or no connection is pending.
        while (m_clients.size() < proofServerConnectionBound) {
            std::unique_ptr<LoopbackConnection> connection = m_listener.accept();
            if (!connection)
                return;
            double now = m_services.clock.now();
            // A request's read deadline never runs past the ceremony's deadline.
            double readDeadline = std::min(m_deadline, now + m_services.requestReadSeconds);
            m_clients.push_back({std::move(connection), {}, now + httpHeadSeconds, readDeadline, now});
        }
    }

    BrowserCeremonyServices& m_services;
    LoopbackListener& m_listener;
    Ceremony& m_ceremony;
    std::vector<Client> m_clients;
    double m_deadline = 0;
};

std::unique_ptr<LoopbackListener> listenOnLocalhost(LoopbackSockets& sockets)
{
    // Someone else may already hold ::1 or 127.0.0.1 on the port the system
    // picks: then another port, never a shared one.
    for (int attempt = 0; attempt < proofServerListenAttempts; ++attempt) {
        // An address in use is retried with a fresh listen; every other failure throws at once,
        // and running out of attempts reports a bind failure.
        LoopbackListening listening = sockets.listen(proofServerBacklog);
        switch (listening.failure) {
        case LoopbackSetupFailure::None:
            // A listener without a port, or with port zero, means no usable port was resolved.
            if (!listening.listener || listening.listener->port() == 0)
                throw ProofError("could not resolve the localhost proof port");
            return std::move(listening.listener);
        case LoopbackSetupFailure::AddressInUse: continue;
        case LoopbackSetupFailure::Socket: throw ProofError("could not create local proof socket");
        case LoopbackSetupFailure::Bind: throw ProofError("could not bind the localhost proof server");
        case LoopbackSetupFailure::Address: throw ProofError("could not resolve the localhost proof port");
        }
    }
    throw ProofError("could not bind the localhost proof server");
}

}

BrowserReply runBrowserCeremony(BrowserCeremonyServices& services, const std::string& mode,
                                std::span<const std::uint8_t> salt, const std::optional<std::string>& expectedCredential,
                                const ProofPageChoices& choices, const BrowserReplyCheck& check)
{
    // The identifiers come from a manifest on some drive and stand unescaped
    // in the page's script: anything but base64url text could inject script.
    if (expectedCredential && !isBase64URLText(*expectedCredential))
        throw ProofError(malformedBase64URLMessage);
    for (const auto& [credential, otherSalt] : choices.otherCredentials)
        if (!isBase64URLText(credential) || !isBase64URLText(otherSalt))
            throw ProofError(malformedBase64URLMessage);
    for (const std::string& credential : choices.excludedCredentials)
        if (!isBase64URLText(credential))
            throw ProofError(malformedBase64URLMessage);

    // Listening comes first because the port is part of the Host and Origin values the Ceremony
    // checks.
    std::unique_ptr<LoopbackListener> listener = listenOnLocalhost(services.sockets);
    // Besides the mode, salt, expected credential and choices, the page gets three fresh random
    // values in base64url text, among them the path token and the result key.
    ProofPageInputs page {mode,
                          base64URLEncode(randomBytes(24).bytes()),
                          base64URLEncode(randomBytes(16).bytes()),
                          base64URLEncode(salt),
                          expectedCredential,
                          choices,
                          base64URLEncode(randomBytes(24).bytes())};
    Ceremony ceremony(mode, listener->port(), page, check);

    // The URL uses the name localhost, the same one that hostIsOurs requires in the Host header.
    std::string url = "http://localhost:" + std::to_string(listener->port()) + "/proof/" + page.token;
    services.openURL(url);
    services.out << "Safari opened for the " << mode
                 << " ceremony. Complete its passkey prompt within five minutes." << std::endl;

    ProofServer server(services, *listener, ceremony);
    // Blocks until an accepted reply, a failure or the deadline.
    return server.run();
}

}
