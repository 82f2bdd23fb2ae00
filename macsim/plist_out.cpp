/*
 * Converts between XML property-list bytes and the in-memory Plist variant through libplist.
 * Parsing first screens the XML against a nesting limit, parses it into an owned libplist node,
 * then walks that node with PlistReader to build Plist values; toXml goes the other way through
 * build. The accessors each return a pointer into a Plist, or null when the value is absent or of
 * another kind. That lets calls chain as asString(child(root, key)) with a single null check at
 * the end.
 */
#include "macsim/plist_out.h"

#include "common/property_list_guard.h"
#include "common/property_list_walk.h"

#include <plist/plist.h>

#include <cstdlib>

namespace macsim {

namespace {

// Far deeper than an Info.plist or a receipt; shallow enough for libplist's
// recursive parser and for the walk.
constexpr int deepestNesting = 64;

// Recursively builds a new libplist node. Each child node is given to its array or dictionary
// parent, so only the root needs freeing, which toXml does through OwnedPropertyList.
plist_t build(const Plist& value)
{
    struct Builder {
        plist_t operator()(const std::string& text) const { return plist_new_string(text.c_str()); }
        plist_t operator()(bool flag) const { return plist_new_bool(flag ? 1 : 0); }
        // Builder has one overload for each of the five kinds the variant can hold; numbers are
        // always unsigned.
        plist_t operator()(std::uint64_t number) const { return plist_new_uint(number); }
        plist_t operator()(const std::shared_ptr<Plist::Array>& array) const
        {
            plist_t node = plist_new_array();
            for (const Plist& item : *array)
                plist_array_append_item(node, build(item));
            return node;
        }
        plist_t operator()(const std::shared_ptr<Plist::Dictionary>& dictionary) const
        {
            plist_t node = plist_new_dict();
            for (const auto& [key, item] : *dictionary)
                plist_dict_set_item(node, key.c_str(), build(item));
            return node;
        }
    };
    return std::visit(Builder {}, value.value);
}

// Kinds the tools never print read as their type's name.
struct PlistReader {
    using Value = Plist;
    using Dictionary = Plist::Dictionary;
    static constexpr bool walksArrays = true;

    Value string(std::string text) { return text; }
    Value array(Plist::Array items) { return items; }
    Value dictionary(Dictionary entries) { return entries; }
    Value leaf(plist_t node)
    {
        switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            uint8_t flag = 0;
            plist_get_bool_val(node, &flag);
            return flag != 0;
        }
        case PLIST_UINT: {
            uint64_t number = 0;
            plist_get_uint_val(node, &number);
            return number;
        }
        // A real therefore reads as the string "<real>": asInteger on it returns null, while
        // asString returns the placeholder.
        case PLIST_REAL:
            return "<real>";
        case PLIST_DATA:
            return "<data>";
        case PLIST_DATE:
            return "<date>";
        default:
            return "<other>";
        }
    }
};

}

// Returns nullopt when the screening rejects the bytes or libplist yields no node.
// OwnedPropertyList frees the node whatever the walk returns.
std::optional<Plist> parsePlist(const std::string& bytes)
{
    if (!ferrolatch::isSafePropertyListXML(bytes, deepestNesting))
        return std::nullopt;
    // parsed starts out null, so a parse that produces nothing is caught by the !node check below.
    plist_t parsed = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &parsed);
    ferrolatch::OwnedPropertyList node(parsed);
    if (!node)
        return std::nullopt;
    PlistReader reader;
    return ferrolatch::walkPropertyList(node.get(), reader, deepestNesting);
}

// Looks up key only when the value is a dictionary; an array, a string or a missing key all give
// null.
const Plist* child(const Plist& dictionary, const std::string& key)
{
    const auto* entries = asDictionary(&dictionary);
    if (!entries)
        return nullptr;
    auto found = entries->find(key);
    return found == entries->end() ? nullptr : &found->second;
}

const std::string* asString(const Plist* value)
{
    return value ? std::get_if<std::string>(&value->value) : nullptr;
}

const bool* asBool(const Plist* value)
{
    return value ? std::get_if<bool>(&value->value) : nullptr;
}

const std::uint64_t* asInteger(const Plist* value)
{
    return value ? std::get_if<std::uint64_t>(&value->value) : nullptr;
}

const Plist::Array* asArray(const Plist* value)
{
    // The array and dictionary alternatives are held by shared_ptr, so the raw pointer returned
    // stays valid as long as the owning Plist does.
    auto* array = value ? std::get_if<std::shared_ptr<Plist::Array>>(&value->value) : nullptr;
    return array ? array->get() : nullptr;
}

const Plist::Dictionary* asDictionary(const Plist* value)
{
    auto* dictionary = value ? std::get_if<std::shared_ptr<Plist::Dictionary>>(&value->value) : nullptr;
    return dictionary ? dictionary->get() : nullptr;
}

std::string toXml(const Plist& root)
{
    // The node is freed when this function returns, after the XML text has been produced.
    ferrolatch::OwnedPropertyList node(build(root));
    return ferrolatch::propertyListXML(node.get());
}

}
