#include "math/aes/impl/AesState.h"

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/AssertError.h"
#include "math/aes/AesUtils.h"
#include "math/aes/impl/AesBitwiseKey.h"
#include "math/tile/TileLoop.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace orvane {

namespace {

constexpr int AES_ROWS = static_cast<int>(AesUtils::numBytesInAesRow);
constexpr int AES_BITS = static_cast<int>(AesUtils::numBitsInByte);
constexpr int AES_STATE_BITS = static_cast<int>(AesUtils::numBitsInAesBlock);

// The row r + offset modulo 4, for any integer offset.
int aesRowPlus(int r, int offset) { return ((r + offset) % AES_ROWS + AES_ROWS) % AES_ROWS; }

// Triple f of a loop over the state's bits: column f / 32, row (f / 8) mod 4, bit f mod 8.
struct AesBitPosition
{
  int col;
  int row;
  int bit;
};

AesBitPosition aesBitPosition(int f) { return {f / (AES_ROWS * AES_BITS), (f / AES_BITS) % AES_ROWS, f % AES_BITS}; }

} // namespace

AesState::AesState(const HeContext& he, bool forward, Verbosity verbosity, std::ostream& out)
    : AesElement(he, verbosity, out), forward(forward), zero(he), one(std::make_shared<CTile>(he))
{
  const Encoder encoder(he);
  encoder.encodeEncrypt(zero, 0, -1);
  encoder.encodeEncrypt(*one, 1, -1);
}

AesState::AesState(const AesState& other) : AesElement(other), forward(other.forward), zero(other.zero), one(other.one)
{}

AesState::AesState(AesState&& other) noexcept
    : AesElement(std::move(other)), forward(other.forward), zero(std::move(other.zero)), one(std::move(other.one))
{}

AesState::AesState(const AesState& other, ShareTiles)
    : AesElement(other.he, other.verbosity, other.out), forward(other.forward), zero(other.zero), one(other.one)
{
  packed = other.packed;
  numBlocks = other.numBlocks;
  lsbFirst = other.lsbFirst;
  tiles = other.tiles;
}

AesState::~AesState() = default;

void AesState::heEncrypt(const std::vector<std::vector<uint8_t>>& blocks, int chainIndex)
{
  const TimerSection timer("AesState::heEncrypt");
  if (blocks.empty())
    throw std::runtime_error("No data was given to encrypt in AES state");
  if (blocks[0].size() != AesUtils::numBytesInAesBlock)
    throw std::runtime_error("AES state should have blocks of size " + std::to_string(AesUtils::numBytesInAesBlock) +
                             " bytes each. Received a block of size " + std::to_string(blocks[0].size()) + " bytes");
  AesElement::heEncrypt(blocks, chainIndex, true);
}

void AesState::validate(bool validateSameChainIndex) const
{
  // An empty state reports that it is not packed, as every element does.
  if (packed)
    always_assert(tiles.size() == AesUtils::numBytesInAesBlock);
  AesElement::validate(validateSameChainIndex);
}

int AesState::getNumUsedTiles() const { return AesElement::getNumUsedTiles() + 1 + (one != nullptr ? 1 : 0); }

std::streamoff AesState::save(std::ostream& stream) const
{
  throw std::runtime_error("Saving AesState is not supported");
}

std::streamoff AesState::load(std::istream& stream) { throw std::runtime_error("Loading AesState is not supported"); }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare" // the assertion text compares the index with a size_t bound

void AesState::shift(bool isRow, bool forwardShift, int index)
{
  always_assert(index >= 0 && index < AesUtils::numBytesInAesRow);
  // Position p of the row or column: byte (index, p) or (p, index).
  auto at = [&](int p) -> ByteTiles& { return isRow ? getByte(index, p) : getByte(p, index); };
  if (forwardShift) {
    ByteTiles first = std::move(at(0));
    for (int p = 0; p + 1 < AES_ROWS; ++p)
      at(p) = std::move(at(p + 1));
    at(AES_ROWS - 1) = std::move(first);
  } else {
    ByteTiles last = std::move(at(AES_ROWS - 1));
    for (int p = AES_ROWS - 1; p > 0; --p)
      at(p) = std::move(at(p - 1));
    at(0) = std::move(last);
  }
}

#pragma GCC diagnostic pop

void AesState::shiftRows()
{
  const TimerSection timer("AesState::shiftRows");
  validate(true);
  for (int r = 1; r < AES_ROWS; ++r)
    for (int k = 0; k < r; ++k)
      shift(true, forward, r);
  debugPrintInternal("finished shiftRows");
}

void AesState::addRoundKey(const AesBitwiseKey& key)
{
  const TimerSection timer("AesState::addRoundKey");
  validate(true);
  key.validate(false);
  if (key.getNumBytes() != static_cast<int>(AesUtils::numBytesInAesRoundKey) || !key.getLsbFirst())
    throw std::invalid_argument("The round key must hold " + std::to_string(AesUtils::numBytesInAesRoundKey) +
                                " bytes, least significant bit first; it holds " + std::to_string(key.getNumBytes()) +
                                (key.getLsbFirst() ? " bytes" : " bytes, most significant bit first"));
  std::vector<std::shared_ptr<CTile>> sums(AesUtils::numBitsInAesBlock);
  detail::runTileLoop(AES_STATE_BITS, shouldParallelize(), [&](int f) {
    auto res =
        std::make_shared<CTile>(*tiles[static_cast<std::size_t>(f / AES_BITS)][static_cast<std::size_t>(f % AES_BITS)]);
    AesUtils::bitwiseXor(*res, *key.getBitByByte(f / AES_BITS, f % AES_BITS));
    sums[static_cast<std::size_t>(f)] = std::move(res);
  });
  for (int f = 0; f < AES_STATE_BITS; ++f)
    tiles[static_cast<std::size_t>(f / AES_BITS)][static_cast<std::size_t>(f % AES_BITS)] =
        std::move(sums[static_cast<std::size_t>(f)]);
  debugPrintInternal("finished addRoundKey");
}

void AesState::xorAllBitsByOffsets(const AesState& other, const std::vector<int>& offsets)
{
  const TimerSection timer("AesState::xorAllBitsByOffsets");
  always_assert(offsets.size() == 2);
  // Combining other's pair first costs this state one level instead of two when it lies lower.
  const bool combineFirst = getChainIndex() < other.getChainIndex();
  std::vector<std::shared_ptr<CTile>> sums(AesUtils::numBitsInAesBlock);
  detail::runTileLoop(AES_STATE_BITS, shouldParallelize(), [&](int f) {
    const AesBitPosition p = aesBitPosition(f);
    const CTile& a = *other.getByte(aesRowPlus(p.row, offsets[0]), p.col).at(static_cast<std::size_t>(p.bit));
    const CTile& b = *other.getByte(aesRowPlus(p.row, offsets[1]), p.col).at(static_cast<std::size_t>(p.bit));
    auto res = std::make_shared<CTile>(*getByte(p.row, p.col)[static_cast<std::size_t>(p.bit)]);
    if (combineFirst) {
      CTile pair = a;
      AesUtils::bitwiseXor(pair, b);
      AesUtils::bitwiseXor(*res, pair);
    } else {
      AesUtils::bitwiseXor(*res, a);
      AesUtils::bitwiseXor(*res, b);
    }
    sums[static_cast<std::size_t>(f)] = std::move(res);
  });
  for (int f = 0; f < AES_STATE_BITS; ++f) {
    const AesBitPosition p = aesBitPosition(f);
    getByte(p.row, p.col)[static_cast<std::size_t>(p.bit)] = std::move(sums[static_cast<std::size_t>(f)]);
  }
}

void AesState::multByX()
{
  const TimerSection timer("AesState::multByX");
  validate(true);
  // Shift left by one: bit j takes bit j - 1, bit 0 takes the old bit 7 (pointer moves only).
  std::vector<ByteTiles> shifted(tiles.size(), ByteTiles(AesUtils::numBitsInByte));
  for (std::size_t i = 0; i < tiles.size(); ++i)
    for (std::size_t j = 0; j < AesUtils::numBitsInByte; ++j)
      shifted[i][j] = tiles[i][(j + AesUtils::numBitsInByte - 1) % AesUtils::numBitsInByte];

  // The old bit 7, now bit 0, XORed into bits 1, 3 and 4: the reduction by 0x1b, whose bit 0
  // is already in place.
  static constexpr std::array<std::size_t, 3> REDUCED_BITS = {1, 3, 4};
  const int n = static_cast<int>(tiles.size() * REDUCED_BITS.size());
  std::vector<std::shared_ptr<CTile>> sums(static_cast<std::size_t>(n));
  detail::runTileLoop(n, shouldParallelize(), [&](int f) {
    const ByteTiles& byte = shifted[static_cast<std::size_t>(f) / REDUCED_BITS.size()];
    auto res = std::make_shared<CTile>(*byte[REDUCED_BITS[static_cast<std::size_t>(f) % REDUCED_BITS.size()]]);
    AesUtils::bitwiseXor(*res, *byte[0]);
    sums[static_cast<std::size_t>(f)] = std::move(res);
  });
  for (std::size_t f = 0; f < sums.size(); ++f)
    shifted[f / REDUCED_BITS.size()][REDUCED_BITS[f % REDUCED_BITS.size()]] = std::move(sums[f]);
  tiles = std::move(shifted);
  alignChainIndexes();
}

void AesState::mixColumns()
{
  const TimerSection timer("AesState::mixColumns");
  validate(true);
  AesState s(*this);
  // res shares this state's tiles: step 2 replaces every one of them before any tile is
  // changed in place, and this state takes res's tiles only at the end.
  AesState res(*this, ShareTiles{});

  // 1. Byte (r, c) takes s(r + 1, c).
  for (int c = 0; c < AES_ROWS; ++c)
    res.shift(false, true, c);
  // 2. s(r + 1) + s(r + 2) + s(r + 3).
  res.xorAllBitsByOffsets(s, {2, 3});
  // 3. s becomes 2 s.
  s.multByX();
  // 4. 2 s(r) + 3 s(r + 1) + s(r + 2) + s(r + 3): MixColumns.
  res.xorAllBitsByOffsets(s, {0, 1});
  if (!forward)
    addInverseMixTerms(res, s);
  res.alignChainIndexes();
  tiles = std::move(res.tiles);
  debugPrintInternal("finished mixColumns");
}

void AesState::addInverseMixTerms(AesState& res, AesState& s) const
{
  // InvMixColumns(s) = MixColumns(s) + (u, v, u, v) + (w, w, w, w) per column, with
  // u = 4 (s0 + s2), v = 4 (s1 + s3), w = 8 (s0 + s1 + s2 + s3): coefficients 0e, 0b, 0d, 09.
  const bool parallel = shouldParallelize();
  constexpr int columnBits = AES_ROWS * AES_BITS;
  auto bitOf = [](const AesState& st, int row, int col, int bit) -> const CTile& {
    return *st.getByte(row, col)[static_cast<std::size_t>(bit)];
  };
  // Adds terms[c * 8 + j] (chosen per row by pick) into bit j of every byte of column c of res.
  auto addToRows = [&](const std::vector<std::shared_ptr<CTile>>& terms, auto pick) {
    std::vector<std::shared_ptr<CTile>> sums(AesUtils::numBitsInAesBlock);
    detail::runTileLoop(AES_STATE_BITS, parallel, [&](int f) {
      const AesBitPosition p = aesBitPosition(f);
      auto sum = std::make_shared<CTile>(bitOf(res, p.row, p.col, p.bit));
      AesUtils::bitwiseXor(*sum, *terms[static_cast<std::size_t>(pick(p.row) * columnBits + p.col * AES_BITS + p.bit)]);
      sums[static_cast<std::size_t>(f)] = std::move(sum);
    });
    for (int f = 0; f < AES_STATE_BITS; ++f) {
      const AesBitPosition p = aesBitPosition(f);
      res.getByte(p.row, p.col)[static_cast<std::size_t>(p.bit)] = std::move(sums[static_cast<std::size_t>(f)]);
    }
  };

  // 5. s becomes 4 s; u (entries 0 .. 31) and v (32 .. 63) per column and bit.
  s.multByX();
  std::vector<std::shared_ptr<CTile>> uv(2 * columnBits);
  detail::runTileLoop(columnBits, parallel, [&](int f) {
    const int c = f / AES_BITS;
    const int j = f % AES_BITS;
    auto u = std::make_shared<CTile>(bitOf(s, 0, c, j));
    AesUtils::bitwiseXor(*u, bitOf(s, 2, c, j));
    auto v = std::make_shared<CTile>(bitOf(s, 1, c, j));
    AesUtils::bitwiseXor(*v, bitOf(s, 3, c, j));
    uv[static_cast<std::size_t>(f)] = std::move(u);
    uv[static_cast<std::size_t>(columnBits + f)] = std::move(v);
  });
  // 6. u into rows 0 and 2, v into rows 1 and 3.
  addToRows(uv, [](int row) { return row % 2; });

  // 7. s becomes 8 s; w = (s0 + s3) + (s1 + s2), the inner sums side by side (two levels).
  s.multByX();
  std::vector<std::shared_ptr<CTile>> w(columnBits);
  detail::runTileLoop(columnBits, parallel, [&](int f) {
    const int c = f / AES_BITS;
    const int j = f % AES_BITS;
    auto sum = std::make_shared<CTile>(bitOf(s, 0, c, j));
    AesUtils::bitwiseXor(*sum, bitOf(s, 3, c, j));
    CTile inner = bitOf(s, 1, c, j);
    AesUtils::bitwiseXor(inner, bitOf(s, 2, c, j));
    AesUtils::bitwiseXor(*sum, inner);
    w[static_cast<std::size_t>(f)] = std::move(sum);
  });
  // 8. w into every row.
  addToRows(w, [](int) { return 0; });
}

std::shared_ptr<CTile> AesState::getMultiply(const std::shared_ptr<CTile>& a, const std::shared_ptr<CTile>& b)
{
  always_assert(a != nullptr && b != nullptr);
  auto res = std::make_shared<CTile>(*a);
  res->multiply(*b);
  return res;
}

} // namespace orvane
