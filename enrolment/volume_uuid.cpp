/*
 * Reduces UUID text to one upper-case form and compares volumes through that form.
 */
#include "enrolment/volume_uuid.h"

#include "common/uuid_text.h"

namespace ferrolatch {

std::optional<std::string> canonicalVolumeUUID(std::string_view text)
{
    std::optional<UUIDBytes> bytes = uuidBytesFromText(text);
    if (!bytes)
        return std::nullopt;
    return uppercaseUUIDText(*bytes);
}

bool sameVolumeUUID(std::string_view left, std::string_view right)
{
    std::optional<std::string> canonical = canonicalVolumeUUID(left);
    // An unparsable left text gives false even when the right one is equally unparsable.
    return canonical && canonical == canonicalVolumeUUID(right);
}

}
