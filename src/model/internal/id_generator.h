// The identifier generator's system random source and test seams.
#pragma once

#include <cstdint>
#include <span>

namespace brisolt::model::internal {

// Fills `out` from the system random source. When that source fails the process aborts with
// a message: an identifier made from guessable bits could collide with another device's.
void fill_random(std::span<uint8_t> out);

// A source that reports failure by returning false; tests install one to see the abort.
using EntropySource = bool (*)(std::span<uint8_t> out);
void set_entropy_source_for_testing(EntropySource source);  // nullptr restores getrandom

// Puts the generator at a given millisecond and counter, as if it had just made an id there.
void set_id_generator_for_testing(uint64_t millis, uint64_t counter);

}  // namespace brisolt::model::internal
