/*
 * An in-memory Keychain double for the store's tests. Each operation first logs its name and
 * cloned attributes in calls, then answers with any status forced for it, and only then touches
 * items. find matches an item on its account, server, authentication type, path and synchronizable
 * flag: add refuses a match, while update, copyMatching and deleteItems fail without one. Values
 * are held as text beside attributes stripped of their bytes. Shared-credential requests pile up
 * in requests and are handed to onShare, which answerSharingAfter can set to answer through a main
 * loop.
 */
#pragma once

#include "platform/keychain.h"
#include "platform/main_loop.h"
#include "tests/support/fakes.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ferrolatch::testing {

// A keychain in memory with just enough SecItem behaviour for the store: one
// item per (account, authentication type, path), duplicates refused. Each
// call can be made to answer with a given status instead, and every call is
// recorded with its attribute set. The shared-web-credential service keeps
// each request; onShare may answer it at once, later, or never.
class FakeKeychain final : public Keychain {
public:
    // A stored item: its attributes with valueData cleared, and the secret as text that tests
    // compare directly.
    struct Item {
        KeychainAttributes attributes;
        std::string value;
    };
    // One shared-web-credential request, with the password as text and the completion kept, so a
    // test can call it at once, later, or never.
    struct Request {
        std::string domain;
        std::string account;
        std::string password;
        SharedWebCredentialCompletion completion;
    };
    std::vector<Item> items;
    // Keys are "add", "update", "copy" and "delete". take does not remove an entry, so it answers
    // every later call of that operation until the test erases it.
    std::map<std::string, OSStatus> forced;  // by operation
    // copyMatching then returns the stored value with an "x" appended, so "secret" reads back as
    // "secretx" and a read-back comparison fails.
    bool copyGivesOtherBytes = false;
    // copyMatching then reports success without filling data, leaving the caller's optional as it
    // was.
    bool copyGivesNothing = false;
    // Operation names in call order, each with a clone of its attributes. An update adds two
    // entries: "update" with the query, then "changes".
    std::vector<std::pair<std::string, KeychainAttributes>> calls;
    std::vector<Request> requests;
    // Gets a reference to the request just appended to requests. answerSharingAfter installs one
    // that posts the completion onto a loop.
    std::function<void(Request&)> onShare; // runs inside the call
    // A request made while this is set still fails the test, but it is recorded and handed to
    // onShare as usual.
    bool sharingIsAFault = false;
    // copyErrorMessageString answers from this table, and any status missing from it gets no
    // message.
    std::map<OSStatus, std::string> messages {
        {errSecSuccess, "No error."},
        {errSecDuplicateItem, "The specified item already exists in the keychain."},
        {errSecItemNotFound, "The specified item could not be found in the keychain."},
        {-25308, "User interaction is not allowed."},
    };

    // Order matters here: the call is logged even when a forced status or a duplicate refuses it.
    // The attributes must carry valueData, because its bytes are read unconditionally.
    OSStatus add(const KeychainAttributes& attributes) override
    {
        calls.emplace_back("add", attributes.clone());
        if (auto status = take("add"))
            return *status;
        if (find(attributes))
            return errSecDuplicateItem;
        items.push_back({attributes.clone(), textOf(*attributes.valueData)});
        // The secret survives only in value, and the stored attributes keep no bytes.
        items.back().attributes.valueData.reset();
        return errSecSuccess;
    }
    // Once an item matches, label, description, comment and invisibility are overwritten from
    // changes even when unset there. accessible is replaced only when changes sets it. changes
    // must carry valueData.
    OSStatus update(const KeychainAttributes& query, const KeychainAttributes& changes) override
    {
        calls.emplace_back("update", query.clone());
        calls.emplace_back("changes", changes.clone());
        if (auto status = take("update"))
            return *status;
        Item* item = find(query);
        if (!item)
            return errSecItemNotFound;
        item->attributes.label = changes.label;
        item->attributes.description = changes.description;
        item->attributes.comment = changes.comment;
        item->attributes.isInvisible = changes.isInvisible;
        if (changes.accessible)
            item->attributes.accessible = changes.accessible;
        item->value = textOf(*changes.valueData);
        return errSecSuccess;
    }
    OSStatus copyMatching(const KeychainQuery& query, std::optional<SecretBytes>& data) override
    {
        // Logged as "copy data one" only when the query asks for data with a match limit of one,
        // otherwise as "copy". Both kinds are forced through the single "copy" key.
        calls.emplace_back(query.returnData && query.matchLimitOne ? "copy data one" : "copy", query.attributes.clone());
        if (auto status = take("copy"))
            return *status;
        // This is checked before the lookup, so the call succeeds with no data even when no item
        // matches.
        if (copyGivesNothing)
            return errSecSuccess;
        Item* item = find(query.attributes);
        if (!item)
            return errSecItemNotFound;
        data = SecretBytes::copyOf(copyGivesOtherBytes ? item->value + "x" : item->value);
        return errSecSuccess;
    }
    OSStatus deleteItems(const KeychainAttributes& query) override
    {
        calls.emplace_back("delete", query.clone());
        if (auto status = take("delete"))
            return *status;
        Item* item = find(query);
        if (!item)
            return errSecItemNotFound;
        // The pointer points into items' buffer, so subtracting data() gives the index to erase.
        // Only the first match goes.
        items.erase(items.begin() + (item - items.data()));
        return errSecSuccess;
    }
    std::optional<std::string> copyErrorMessageString(OSStatus status) override
    {
        auto found = messages.find(status);
        return found == messages.end() ? std::nullopt : std::optional<std::string>(found->second);
    }
    // The completion is never called unless onShare or the test calls it later through requests.
    void addSharedWebCredential(const std::string& domain, const std::string& name, const SecretBytes& password,
                                SharedWebCredentialCompletion completion) override
    {
        if (sharingIsAFault) {
            ADD_FAILURE() << "the keychain item never goes through the shared-credential service";
        }
        requests.push_back({domain, name, textOf(password), std::move(completion)});
        if (onShare)
            onShare(requests.back());
    }

    // The shared-credential service answers after this many seconds on the loop.
    void answerSharingAfter(MainLoop& loop, double seconds, OSStatus status, std::optional<std::string> description)
    {
        // The loop is captured by reference, so it must outlive any request shared after this. The
        // completion is copied into the posted task, so a later push to requests does not disturb
        // it.
        onShare = [&loop, seconds, status, description](Request& request) {
            loop.postAfter(seconds, [completion = request.completion, status, description] {
                completion(status, description);
            });
        };
    }
    // Each item's value by its account.
    std::map<std::string, std::string> valuesByAccount() const
    {
        std::map<std::string, std::string> values;
        // An item without an account is listed under the empty key. Items sharing an account keep
        // the later item's value.
        for (const Item& item : items)
            values[item.attributes.account.value_or("")] = item.value;
        return values;
    }
    // What the shared-credential service was asked, as "domain account password".
    std::vector<std::string> shared() const
    {
        std::vector<std::string> lines;
        for (const Request& request : requests)
            lines.push_back(request.domain + " " + request.account + " " + request.password);
        return lines;
    }

    // Only the names from calls, for asserting call order.
    std::vector<std::string> operations() const
    {
        std::vector<std::string> names;
        for (const auto& call : calls)
            names.push_back(call.first);
        return names;
    }

private:
    // A lookup only. A forced status is never consumed.
    std::optional<OSStatus> take(const std::string& operation)
    {
        auto found = forced.find(operation);
        if (found == forced.end())
            return std::nullopt;
        return found->second;
    }
    // Returns the first item whose five identity fields all equal the query's. Label, value and
    // other attributes are ignored. The pointer is invalidated by any push to or erase from items.
    Item* find(const KeychainAttributes& query)
    {
        for (Item& item : items)
            if (item.attributes.account == query.account && item.attributes.server == query.server
                && item.attributes.authenticationType == query.authenticationType
                && item.attributes.path == query.path && item.attributes.synchronizable == query.synchronizable)
                return &item;
        return nullptr;
    }
};

}
