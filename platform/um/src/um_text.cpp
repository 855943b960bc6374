// Names compared the way Windows compares them.
#include "um_internal.h"

namespace um
{

bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (FoldName(text[i]) != FoldName(prefix[i]))
            return false;
    return true;
}

} // namespace um
