#pragma once
// The compact form of one counter's crossings of one day (internal to the db module): a
// block, stored as one row of intersect_blocks (compaction.h). Column-wise, in (time, id)
// order:
//   format byte 1, varint count, varint dictionary size, then each dictionary entry
//   (line name, type) as two length-prefixed texts;
//   the byte lengths of the time, id and symbol columns (varints);
//   times:   the first as a zigzag varint, then each one's distance to the previous;
//   ids:     the first as a zigzag varint, then each one's zigzag distance to the previous;
//   symbols: per crossing, dictionary index × 8 + code, where the code 0…6 is the count −3…3
//            and 7 says that the count is the next zigzag varint of the count column;
//   counts:  the rest of the bytes: the counts outside −3…3.
// With the ~700 crossings of a busy counter's day this is 3 to 4 bytes a crossing.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tally::db {

struct BlockPair {
    std::string line;
    std::string type;
    friend bool operator==(const BlockPair&, const BlockPair&) = default;
};

// One crossing inside a block; `pair` indexes the block's dictionary.
struct BlockEntry {
    int64_t time = 0;
    int64_t id = 0;
    uint32_t pair = 0;
    int64_t count = 0;
};

struct BlockContent {
    std::vector<BlockPair> pairs;
    std::vector<BlockEntry> entries;  // in (time, id) order
};

std::string encodeBlock(const BlockContent& block);
// Throws db::Error on bytes that are no block.
BlockContent decodeBlock(std::string_view bytes);

// Reads a block's crossings one by one without building them all.
class BlockDecoder {
  public:
    // Throws db::Error on bytes that are no block; `bytes` must outlive the decoder.
    explicit BlockDecoder(std::string_view bytes);

    const std::vector<BlockPair>& Pairs() const { return pairs_; }
    size_t Size() const { return count_; }
    // Decodes the next crossing into `e`; false after the last one.
    bool Next(BlockEntry& e);

  private:
    std::vector<BlockPair> pairs_;
    size_t count_ = 0;
    size_t done_ = 0;
    const uint8_t* times_ = nullptr;
    const uint8_t* ids_ = nullptr;
    const uint8_t* symbols_ = nullptr;
    const uint8_t* counts_ = nullptr;
    const uint8_t* end_ = nullptr;
    const uint8_t* timesEnd_ = nullptr;
    const uint8_t* idsEnd_ = nullptr;
    const uint8_t* symbolsEnd_ = nullptr;
    int64_t time_ = 0;
    int64_t id_ = 0;
};

}  // namespace tally::db
