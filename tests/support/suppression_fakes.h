/*
 * An in-memory Preferences double with two layers per domain. setValue and removeValue only stage
 * their change, and synchronize folds staged values and removals into stored. Reads look at staged
 * values first and then stored, and a key with a pending removal reads as absent. Every call is
 * logged in calls so tests can check the order.
 */
#pragma once

#include "common/errors.h"
#include "platform/preferences.h"
#include "platform/tool_runner.h"

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace ferrolatch::testing {

// Core Foundation preferences in memory: staged values until synchronize.
class MemoryPreferences final : public Preferences {
public:
    std::optional<PreferenceValue> copyValue(std::string_view key, std::string_view domain) override
    {
        calls.push_back("copy " + std::string(key));
        // A pending removal hides the key until synchronize commits it, even while stored still
        // holds it.
        if (removed[std::string(domain)].contains(std::string(key)))
            return std::nullopt;
        for (auto* layer : {&staged, &stored}) {
            auto found = layer->find(std::string(domain));
            if (found != layer->end())
                if (auto value = found->second.find(key); value != found->second.end())
                    return value->second;
        }
        return std::nullopt;
    }
    void setValue(std::string_view key, const PreferenceValue& value, std::string_view domain) override
    {
        calls.push_back("set " + std::string(key));
        // Setting a key cancels any pending removal of it in the same domain.
        removed[std::string(domain)].erase(std::string(key));
        staged[std::string(domain)].insert_or_assign(std::string(key), value);
    }
    void removeValue(std::string_view key, std::string_view domain) override
    {
        calls.push_back("remove " + std::string(key));
        if (auto found = staged.find(std::string(domain)); found != staged.end())
            if (auto value = found->second.find(key); value != found->second.end())
                found->second.erase(value);
        // The removal is remembered even for a key that was never staged, so a stored value is
        // hidden as well.
        removed[std::string(domain)].insert(std::string(key));
    }
    bool synchronize(std::string_view domain) override
    {
        calls.push_back("synchronize " + std::string(domain));
        // On failure the staged changes stay in place, and a later successful synchronize still
        // commits them.
        if (!persists)
            return false;
        // With forgetsWrites the staged changes are dropped below without reaching stored, yet
        // success is still reported.
        if (!forgetsWrites) {
            for (auto& [key, value] : staged[std::string(domain)])
                stored[std::string(domain)].insert_or_assign(key, value);
            for (const std::string& key : removed[std::string(domain)])
                if (auto found = stored[std::string(domain)].find(key); found != stored[std::string(domain)].end())
                    stored[std::string(domain)].erase(found);
        }
        // Once synchronize succeeds, the domain's staging is cleared whether or not anything was
        // committed.
        staged.erase(std::string(domain));
        removed.erase(std::string(domain));
        return true;
    }

    std::map<std::string, PreferenceValue::Dictionary> staged;
    std::map<std::string, PreferenceValue::Dictionary> stored;
    std::map<std::string, std::set<std::string>> removed;
    bool persists = true;       // synchronize reports success
    bool forgetsWrites = false; // reports success but keeps nothing
    std::vector<std::string> calls;
};

}
