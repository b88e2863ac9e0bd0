#pragma once

#include <algorithm>
#include <span>
#include <vector>

// Small generic array helpers (vendor and product id lists).
template <class T> class TArrayUtils
{
public:
    // True at the first element equal to x.
    static bool Contains(const T &x, std::span<const T> anArray)
    {
        return std::find(anArray.begin(), anArray.end(), x) != anArray.end();
    }
    static bool Contains(const T &x, const std::vector<T> &anArray)
    {
        return Contains(x, std::span<const T>(anArray));
    }

    // Grows the array by one and stores the item last.
    static void Append(std::vector<T> &AValues, const T &AItem) { AValues.push_back(AItem); }
};
