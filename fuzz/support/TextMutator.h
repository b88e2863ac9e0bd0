#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// The frame of a structure-aware LLVMFuzzerCustomMutator for a text format. Half the calls (an even
// seed) are libFuzzer's own byte mutations; the other half hand the input as text to `edit`, with
// seed / 2 to pick by. Where the edit finds nothing to change (it answers false) or makes the input
// longer than maxSize, the call is libFuzzer's too.
std::size_t FuzzMutateText(std::uint8_t *data, std::size_t size, std::size_t maxSize, unsigned int seed,
                           const std::function<bool(std::string &text, unsigned int pick)> &edit);

// Where the text's quoted strings stand: the first character after each opening quote, and the
// length up to its closing quote. A quote left open ends the list.
std::vector<std::pair<std::size_t, std::size_t>> FuzzQuotedStrings(const std::string &text);
