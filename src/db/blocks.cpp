/*
 * Packs crossings into one byte string and reads them back. The encoder splits the entries into
 * columns of times, ids, symbols and large counts, behind a header with the format byte, the entry
 * count, the dictionary of pairs and the lengths of the first three columns. The decoder checks
 * that header in its constructor, then each Next call moves the column cursors on together. Times
 * and ids are differences from the entry before, so entries can only be read in stored order.
 */
#include "db/blocks.h"

#include "db/db.h"

namespace tally::db {
namespace {

constexpr uint8_t formatByte = 1;
// Codes 0 to 6 stand for counts -3 to 3; code 7 sends the reader to the counts column.
constexpr int64_t smallCountMin = -3;
constexpr uint32_t escapeCode = 7;

[[noreturn]] void broken(const char* what) {
    throw Error(std::string("broken crossing block: ") + what);
}

// Seven bits a byte, lowest first, the top bit meaning that more follow: 300 becomes AC 02.
void putVarint(std::string& out, uint64_t v) {
    while (v >= 0x80) {
        out += static_cast<char>(static_cast<uint8_t>(v) | 0x80);
        v >>= 7;
    }
    out += static_cast<char>(v);
}

// Interleaves the signs (0, -1, 1, -2 become 0, 1, 2, 3), since a plain cast of -1 would take ten
// bytes.
uint64_t zigzag(int64_t v) {
    return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}

int64_t unzigzag(uint64_t v) {
    return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1);
}

uint64_t getVarint(const uint8_t*& p, const uint8_t* end) {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (p == end) broken("truncated");
        const uint8_t b = *p++;
        v |= static_cast<uint64_t>(b & 0x7f) << shift;
        if (!(b & 0x80)) return v;
    }
    broken("overlong number");
}

// The view points into the block's own bytes, so it must not outlive them.
std::string_view getText(const uint8_t*& p, const uint8_t* end) {
    const uint64_t n = getVarint(p, end);
    if (n > static_cast<uint64_t>(end - p)) broken("truncated text");
    std::string_view text(reinterpret_cast<const char*>(p), n);
    p += n;
    return text;
}

bool smallCount(int64_t count) {
    return count >= smallCountMin && count < smallCountMin + int64_t{escapeCode};
}

}  // namespace

std::string encodeBlock(const BlockContent& block) {
    std::string times, ids, symbols, counts;
    int64_t prevTime = 0, prevId = 0;
    for (size_t i = 0; i < block.entries.size(); ++i) {
        const BlockEntry& e = block.entries[i];
        if (i == 0) {
            putVarint(times, zigzag(e.time));
            putVarint(ids, zigzag(e.id));
        } else {
            // Stored without zigzag because times are expected not to fall; a step back still
            // decodes, by wrapping, but takes ten bytes.
            putVarint(times, static_cast<uint64_t>(e.time - prevTime));
            putVarint(ids, zigzag(e.id - prevId));
        }
        prevTime = e.time;
        prevId = e.id;
        const uint64_t code =
            smallCount(e.count) ? static_cast<uint64_t>(e.count - smallCountMin) : escapeCode;
        // Pair 2 with count 1 gives 2 * 8 + 4 = 20; with count 10 it gives 23, and the 10 goes to
        // the counts column.
        putVarint(symbols, uint64_t{e.pair} * 8 + code);
        if (code == escapeCode) putVarint(counts, zigzag(e.count));
    }
    std::string out(1, static_cast<char>(formatByte));
    putVarint(out, block.entries.size());
    putVarint(out, block.pairs.size());
    for (const auto& pair : block.pairs) {
        putVarint(out, pair.line.size());
        out += pair.line;
        putVarint(out, pair.type.size());
        out += pair.type;
    }
    putVarint(out, times.size());
    putVarint(out, ids.size());
    putVarint(out, symbols.size());
    return out + times + ids + symbols + counts;
}

BlockDecoder::BlockDecoder(std::string_view bytes) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    end_ = p + bytes.size();
    if (p == end_ || *p++ != formatByte) broken("unknown format");
    count_ = getVarint(p, end_);
    const uint64_t pairCount = getVarint(p, end_);
    // Checked before the reserve, so that a damaged number cannot ask for a huge allocation.
    if (pairCount > static_cast<uint64_t>(end_ - p)) broken("dictionary too long");
    pairs_.reserve(pairCount);
    for (uint64_t i = 0; i < pairCount; ++i) {
        BlockPair pair;
        pair.line = getText(p, end_);
        pair.type = getText(p, end_);
        pairs_.push_back(std::move(pair));
    }
    uint64_t lengths[3];
    for (auto& n : lengths) n = getVarint(p, end_);
    times_ = p;
    for (uint64_t n : lengths)
        if (n > static_cast<uint64_t>(end_ - p)) broken("column too long");
    timesEnd_ = ids_ = times_ + lengths[0];
    // Measured again from this column's start: each length may fit alone while their sum runs past
    // the end.
    if (lengths[1] > static_cast<uint64_t>(end_ - ids_)) broken("column too long");
    idsEnd_ = symbols_ = ids_ + lengths[1];
    if (lengths[2] > static_cast<uint64_t>(end_ - symbols_)) broken("column too long");
    symbolsEnd_ = counts_ = symbols_ + lengths[2];
    // Every crossing takes at least one byte of each of the first three columns.
    if (count_ > lengths[0] || count_ > lengths[1] || count_ > lengths[2])
        broken("count larger than its columns");
}

bool BlockDecoder::Next(BlockEntry& e) {
    if (done_ == count_) return false;
    if (done_ == 0) {
        time_ = unzigzag(getVarint(times_, timesEnd_));
        id_ = unzigzag(getVarint(ids_, idsEnd_));
    } else {
        time_ += static_cast<int64_t>(getVarint(times_, timesEnd_));
        id_ += unzigzag(getVarint(ids_, idsEnd_));
    }
    ++done_;
    const uint64_t symbol = getVarint(symbols_, symbolsEnd_);
    const uint64_t pair = symbol / 8;
    const uint32_t code = static_cast<uint32_t>(symbol % 8);
    if (pair >= pairs_.size()) broken("unknown line");
    e.time = time_;
    e.id = id_;
    e.pair = static_cast<uint32_t>(pair);
    // The counts cursor moves only on an escape, and its limit is the block's end.
    e.count = code == escapeCode ? unzigzag(getVarint(counts_, end_))
                                 : static_cast<int64_t>(code) + smallCountMin;
    return true;
}

// Pairs keep their stored order because entries refer to them by index.
BlockContent decodeBlock(std::string_view bytes) {
    BlockDecoder decoder(bytes);
    BlockContent block;
    block.pairs = decoder.Pairs();
    block.entries.reserve(decoder.Size());
    BlockEntry e;
    while (decoder.Next(e)) block.entries.push_back(e);
    return block;
}

}  // namespace tally::db
