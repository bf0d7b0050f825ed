// A set of live blocks, each with one word (an allocation serial, a size):
// open addressing with linear probing, so that remembering and forgetting
// a block allocate nothing on the frame paths. Not locked: the owner
// guards it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

struct live_slot {
    const void* key;
    std::uint64_t value;
};

struct live_table {
    std::vector<live_slot> slots = std::vector<live_slot>(1024);
    std::size_t count = 0;

    std::size_t mask() const { return slots.size() - 1; }
    static std::size_t hash(const void* key)
    {
        const auto v = reinterpret_cast<std::uintptr_t>(key);
        return static_cast<std::size_t>((v >> 4) * 0x9E3779B97F4A7C15ull >> 20);
    }
    // The slot holding key, or the empty slot where it would go.
    std::size_t probe(const void* key) const
    {
        std::size_t i = hash(key) & mask();
        while (slots[i].key && slots[i].key != key)
            i = (i + 1) & mask();
        return i;
    }
    void insert(const void* key, std::uint64_t value)
    {
        if (2 * (count + 1) > slots.size())
            grow();
        live_slot& s = slots[probe(key)];
        if (!s.key)
            ++count;
        s = {key, value};
    }
    // The slot of a live key, or null.
    const live_slot* find(const void* key) const
    {
        const live_slot& s = slots[probe(key)];
        return s.key ? &s : nullptr;
    }
    void erase(const void* key)
    {
        const std::size_t i = probe(key);
        if (slots[i].key)
            erase_at(i);
    }
    // Empties the used slot i (found with probe, so that a caller who has
    // looked a key up does not look it up again). Linear probing's
    // deletion: later entries of the run move up, so no look-up ever stops
    // at a hole it should have passed.
    void erase_at(std::size_t i)
    {
        slots[i] = {};
        --count;
        for (std::size_t j = (i + 1) & mask(); slots[j].key; j = (j + 1) & mask()) {
            const std::size_t home = hash(slots[j].key) & mask();
            // j moves into the hole at i unless its home lies in (i, j].
            if (((j - home) & mask()) >= ((j - i) & mask())) {
                slots[i] = slots[j];
                slots[j] = {};
                i = j;
            }
        }
    }
    void clear()
    {
        std::fill(slots.begin(), slots.end(), live_slot{});
        count = 0;
    }

private:
    void grow()
    {
        std::vector<live_slot> old(slots.size() * 2);
        old.swap(slots);
        count = 0;
        for (const live_slot& e : old)
            if (e.key)
                insert(e.key, e.value);
    }
};
