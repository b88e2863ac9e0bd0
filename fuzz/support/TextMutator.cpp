/*
 * Supports text-aware mutation. FuzzMutateText sends each call either to libFuzzer's byte mutator
 * or to a caller's edit on a copy of the input, and FuzzQuotedStrings finds the spans such an edit
 * can target.
 */
#include "support/TextMutator.h"

#include <cstring>

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t *data, std::size_t size, std::size_t maxSize);

std::size_t FuzzMutateText(std::uint8_t *data, std::size_t size, std::size_t maxSize, unsigned int seed,
                           const std::function<bool(std::string &text, FuzzPick &pick)> &edit)
{
    if (seed % 2 == 0)
        return LLVMFuzzerMutate(data, size, maxSize);
    std::string text(reinterpret_cast<const char *>(data), size);
    FuzzPick pick(seed / 2);
    // The edited text is copied back into data, which holds at most maxSize bytes, so longer text
    // falls back to the byte mutator.
    if (!edit(text, pick) || text.size() > maxSize)
        return LLVMFuzzerMutate(data, size, maxSize);
    std::memcpy(data, text.data(), text.size());
    return text.size();
}

std::vector<std::pair<std::size_t, std::size_t>> FuzzQuotedStrings(const std::string &text)
{
    std::vector<std::pair<std::size_t, std::size_t>> strings;
    // The scan resumes after each closing quote. For text "ab"x"c" this gives (1, 2) and then (6,
    // 1), and the x between them is skipped.
    for (std::size_t at = text.find('"'); at != std::string::npos;) {
        const std::size_t end = text.find('"', at + 1);
        if (end == std::string::npos)
            break;
        strings.emplace_back(at + 1, end - at - 1);
        at = text.find('"', end + 1);
    }
    return strings;
}
