#pragma once

#include "common/errors.h"

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace ferrolatch {

struct PropertyListFree {
    void operator()(plist_t node) const { plist_free(node); }
};
// A libplist tree, freed once.
using OwnedPropertyList = std::unique_ptr<void, PropertyListFree>;

// What a Mac's property-list parser reports for bytes that are not a property list.
inline PlatformError unreadablePropertyList()
{
    return PlatformError("NSCocoaErrorDomain", 3840,
                         "The data couldn\u2019t be read because it isn\u2019t in the correct format.");
}

// A string node's text, NULs and all: the copying getter asserts on them.
inline std::string propertyListString(plist_t node)
{
    std::uint64_t length = 0;
    const char* text = plist_get_string_ptr(node, &length);
    return text ? std::string(text, static_cast<std::size_t>(length)) : std::string();
}

// A tree's XML text; empty when libplist cannot write it.
inline std::string propertyListXML(plist_t node)
{
    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(node, &xml, &length);
    if (!xml)
        return {};
    std::string text(xml, length);
    plist_to_xml_free(xml);
    return text;
}

// The one walk over a libplist tree. Strings and dictionaries (and arrays,
// where the reader walks them) are walked here, every other node goes to
// reader.leaf(node). A reader names its Value and makes one of each:
//
//     Value string(std::string);
//     Value array(std::vector<Value>);  // if walksArrays
//     Value dictionary(Dictionary);     // a map of std::string to Value
//     Value leaf(plist_t node);
//
// A container nested deeper than deepestNesting fails with
// unreadablePropertyList(), rather than risk the stack on a hostile file.
template <typename Reader>
typename Reader::Value walkPropertyList(plist_t node, Reader& reader, int deepestNesting, int depth = 0)
{
    using Value = typename Reader::Value;
    switch (plist_get_node_type(node)) {
    case PLIST_STRING:
        return reader.string(propertyListString(node));
    case PLIST_ARRAY: {
        if constexpr (!Reader::walksArrays) {
            return reader.leaf(node);
        } else {
            if (depth > deepestNesting)
                throw unreadablePropertyList();
            std::vector<Value> items;
            std::uint32_t size = plist_array_get_size(node);
            items.reserve(size);
            for (std::uint32_t index = 0; index < size; ++index)
                items.push_back(walkPropertyList(plist_array_get_item(node, index), reader, deepestNesting, depth + 1));
            return reader.array(std::move(items));
        }
    }
    case PLIST_DICT: {
        if (depth > deepestNesting)
            throw unreadablePropertyList();
        typename Reader::Dictionary dictionary;
        plist_dict_iter iterator = nullptr;
        plist_dict_new_iter(node, &iterator);
        std::unique_ptr<void, decltype(&std::free)> ownedIterator(iterator, &std::free);
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, iterator, &key, &value);
            std::unique_ptr<char, decltype(&std::free)> ownedKey(key, &std::free);
            if (!value)
                break;
            dictionary.insert_or_assign(std::string(key ? key : ""),
                                        walkPropertyList(value, reader, deepestNesting, depth + 1));
        }
        return reader.dictionary(std::move(dictionary));
    }
    default:
        return reader.leaf(node);
    }
}

}
