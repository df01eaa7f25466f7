// Encode turns a SteamID64 into the Counter-Strike friend code of that Steam account, which
// Counter-Strike 2 takes as CS:GO did.
//
// The code depends only on the account ID, the low 32 bits of the SteamID64: its eight nibbles
// are interleaved with eight bits of an MD5 digest of the account ID and written in the
// 32-character alphabet "ABCDEFGHJKLMNPQRSTUVWXYZ23456789". The result has 10 characters, five,
// "-", then four (for example "AJJJS-ABAA"), and is the empty text when the digest cannot be
// computed. Every function here is pure and safe to call from any thread.
#ifndef FRIENDLINK_FRIENDCODE_FRIENDCODE_H_
#define FRIENDLINK_FRIENDCODE_FRIENDCODE_H_

#include <cstdint>
#include <string>

#include "base/result.h"

namespace friendcode {

std::string Encode(uint64_t id);

// The steps of Encode, exposed for its tests only.
namespace detail {

// The full 15-character code "AAAA-XXXXX-XXXX" of which Encode gives the last 10 characters;
// the empty text when HashAccountId fails.
std::string FullCode(uint64_t id);

// The first four bytes, little-endian, of the MD5 digest of the account ID's 8-byte form
// (account ID, then 0x4353474F, little-endian). The error carries the digest's failure.
base::Result<uint32_t> HashAccountId(uint64_t id);

// high * 2^32 + low.
uint64_t JoinHalves(uint32_t high, uint32_t low);

// The byte-swapped input written as 13 five-bit digits, least significant first, with "-"
// before the 5th and the 10th digit.
std::string Base32Groups(uint64_t input);

}  // namespace detail

}  // namespace friendcode

#endif  // FRIENDLINK_FRIENDCODE_FRIENDCODE_H_
