#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

// Independent choices drawn from one mutation's seed: each call picks anew, so which place is edited
// and what goes there never depend on each other.
class FuzzPick
{
public:
    explicit FuzzPick(unsigned int seed) : m_random(seed) {}
    // One of 0 .. n - 1 (n > 0).
    std::size_t operator()(std::size_t n)
    {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(m_random);
    }

private:
    std::minstd_rand m_random;
};

// The frame of a structure-aware LLVMFuzzerCustomMutator for a text format. Half the calls (an even
// seed) are libFuzzer's own byte mutations; the other half hand the input as text to `edit`, with
// choices drawn from seed / 2. Where the edit finds nothing to change (it answers false) or makes the input
// longer than maxSize, the call is libFuzzer's too.
std::size_t FuzzMutateText(std::uint8_t *data, std::size_t size, std::size_t maxSize, unsigned int seed,
                           const std::function<bool(std::string &text, FuzzPick &pick)> &edit);

// Where the text's quoted strings stand: the first character after each opening quote, and the
// length up to its closing quote. A quote left open ends the list.
std::vector<std::pair<std::size_t, std::size_t>> FuzzQuotedStrings(const std::string &text);
