#include "auth/bcrypt.hpp"

#include <openssl/crypto.h>

#include <array>
#include <cstdint>

#include "auth/blowfish_constants.hpp"
#include "work/yield_point.hpp"

namespace auth {
namespace {

using Word = std::uint32_t;

constexpr char kAlphabet[] = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kMinCost = 4;
constexpr int kMaxCost = 31;
constexpr std::size_t kSettingBytes = 29;     // "$2a$07$" and the salt's 22 characters
constexpr std::size_t kHashOutputBytes = 23;  // of the 24 that the encryption gives
// "OrpheanBeholderScryDoubt" as six big-endian words.
constexpr std::array<Word, 6> kMagic = {0x4f727068, 0x65616e42, 0x65686f6c,
                                        0x64657253, 0x63727944, 0x6f756274};

// The value of a character of bcrypt's base64, or -1.
constexpr std::array<std::int8_t, 256> kDigitValue = [] {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}();

// bcrypt's base64: the usual bit order, no padding; a last partial group gives 2 or 3 characters.
void Encode(const unsigned char* bytes, std::size_t size, std::string& out) {
  for (std::size_t i = 0; i < size; i += 3) {
    const unsigned c1 = bytes[i];
    out += kAlphabet[c1 >> 2];
    if (i + 1 == size) {
      out += kAlphabet[(c1 & 0x03) << 4];
      return;
    }
    const unsigned c2 = bytes[i + 1];
    out += kAlphabet[((c1 & 0x03) << 4) | (c2 >> 4)];
    if (i + 2 == size) {
      out += kAlphabet[(c2 & 0x0f) << 2];
      return;
    }
    const unsigned c3 = bytes[i + 2];
    out += kAlphabet[((c2 & 0x0f) << 2) | (c3 >> 6)];
    out += kAlphabet[c3 & 0x3f];
  }
}

// Reads the 22 salt characters at the start of `text` into 16 bytes; the low two bits of the last
// character are dropped. False on a character outside the alphabet.
bool DecodeSalt(std::string_view text, std::array<unsigned char, kBcryptSaltBytes>& salt) {
  std::size_t at = 0;
  auto next = [&](unsigned& value) {
    const int digit = kDigitValue[static_cast<unsigned char>(text[at++])];
    value = static_cast<unsigned>(digit);
    return digit >= 0;
  };
  for (std::size_t i = 0; i < salt.size();) {
    unsigned c1, c2, c3, c4;
    if (!next(c1) || !next(c2)) return false;
    salt[i++] = static_cast<unsigned char>((c1 << 2) | (c2 >> 4));
    if (i == salt.size()) break;
    if (!next(c3)) return false;
    salt[i++] = static_cast<unsigned char>(((c2 & 0x0f) << 4) | (c3 >> 2));
    if (!next(c4)) return false;
    salt[i++] = static_cast<unsigned char>(((c3 & 0x03) << 6) | c4);
  }
  return true;
}

class Eksblowfish {
 public:
  // The cipher keyed with `key` (18 words) and salted with `salt` (4 words); `flip` is xored into
  // the first word of the first key setup only (the "2a" safety measure).
  Eksblowfish(const std::array<Word, 18>& key, const std::array<Word, 4>& salt, Word flip)
      : state_(kBlowfishInitialState) {
    for (std::size_t i = 0; i < state_.p.size(); ++i) state_.p[i] ^= key[i];
    state_.p[0] ^= flip;
    Word l = 0;
    Word r = 0;
    std::size_t half = 0;  // the salt's halves take turns, block by block
    auto salted_block = [&](Word& out_l, Word& out_r) {
      l ^= salt[half];
      r ^= salt[half + 1];
      half ^= 2;
      Encrypt(l, r);
      out_l = l;
      out_r = r;
    };
    for (std::size_t i = 0; i < state_.p.size(); i += 2) salted_block(state_.p[i], state_.p[i + 1]);
    for (auto& box : state_.s) {
      for (std::size_t i = 0; i < box.size(); i += 2) salted_block(box[i], box[i + 1]);
    }
  }
  ~Eksblowfish() { OPENSSL_cleanse(&state_, sizeof state_); }
  Eksblowfish(const Eksblowfish&) = delete;
  Eksblowfish& operator=(const Eksblowfish&) = delete;

  // The expensive part: 2^cost times the key and then the salt, each as a plain Blowfish rekeying.
  // A round takes about 70 us; after each, a thread waiting for this core gets it (a login's hash
  // shares the cores with the I/O threads).
  void Rounds(int cost, const std::array<Word, 18>& key, const std::array<Word, 4>& salt) {
    for (std::uint64_t round = 0; round < (std::uint64_t{1} << cost); ++round) {
      for (std::size_t i = 0; i < state_.p.size(); ++i) state_.p[i] ^= key[i];
      Rekey();
      for (std::size_t i = 0; i < state_.p.size(); ++i) state_.p[i] ^= salt[i % 4];
      Rekey();
      work::YieldPoint();
    }
  }

  void Encrypt(Word& l, Word& r) const {
    const auto& p = state_.p;
    const auto& s = state_.s;
    auto f = [&s](Word x) {
      return ((s[0][x >> 24] + s[1][(x >> 16) & 0xff]) ^ s[2][(x >> 8) & 0xff]) + s[3][x & 0xff];
    };
    l ^= p[0];
    for (std::size_t i = 1; i < 17; i += 2) {
      r ^= f(l) ^ p[i];
      l ^= f(r) ^ p[i + 1];
    }
    const Word out_l = r ^ p[17];
    r = l;
    l = out_l;
  }

 private:
  // Blowfish's key schedule after the key has been xored into the P-array: the chain of
  // encryptions from a zero block replaces the P-array and then the S-boxes.
  void Rekey() {
    Word l = 0;
    Word r = 0;
    for (std::size_t i = 0; i < state_.p.size(); i += 2) {
      Encrypt(l, r);
      state_.p[i] = l;
      state_.p[i + 1] = r;
    }
    for (auto& box : state_.s) {
      for (std::size_t i = 0; i < box.size(); i += 2) {
        Encrypt(l, r);
        box[i] = l;
        box[i + 1] = r;
      }
    }
  }

  BlowfishState state_;
};

// The key as bcrypt reads it: its bytes cycled into 18 big-endian words. With `safety`, also the
// "2a" flip: bit 16 when a byte with its top bit set follows within a word, yet sign-extending the
// bytes (the old fault) would change no word; that happens only after runs of '\xff'.
std::array<Word, 18> KeyWords(std::span<const unsigned char> key, bool safety, Word& flip) {
  std::array<Word, 18> words{};
  Word sign = 0;
  Word diff = 0;
  std::size_t at = 0;
  for (Word& word : words) {
    Word extended = 0;
    for (int j = 0; j < 4; ++j) {
      const unsigned char byte = key[at];
      at = at + 1 == key.size() ? 0 : at + 1;
      word = (word << 8) | byte;
      extended = (extended << 8) |
                 static_cast<Word>(static_cast<std::int32_t>(static_cast<signed char>(byte)));
      if (j != 0) sign |= extended & 0x80;
    }
    diff |= word ^ extended;
  }
  // Written without branches on key bytes, as the established implementations do.
  diff |= diff >> 16;
  diff &= 0xffff;
  diff += 0xffff;  // bit 16 set when any word differs
  sign <<= 9;      // bit 7 to bit 16
  flip = sign & ~diff & (safety ? Word{0x10000} : Word{0});
  return words;
}

}  // namespace

std::string BcryptSetting(char version, int cost,
                          std::span<const unsigned char, kBcryptSaltBytes> salt) {
  std::string setting = {'$',
                         '2',
                         version,
                         '$',
                         static_cast<char>('0' + cost / 10),
                         static_cast<char>('0' + cost % 10),
                         '$'};
  Encode(salt.data(), salt.size(), setting);
  return setting;
}

std::optional<std::string> Bcrypt(std::span<const unsigned char> key, std::string_view setting) {
  if (key.empty() || setting.size() < kSettingBytes) return std::nullopt;
  const char version = setting[2];
  if (setting[0] != '$' || setting[1] != '2' || setting[3] != '$' || setting[6] != '$' ||
      (version != 'a' && version != 'b' && version != 'y')) {
    return std::nullopt;
  }
  if (setting[4] < '0' || setting[4] > '9' || setting[5] < '0' || setting[5] > '9') {
    return std::nullopt;
  }
  const int cost = (setting[4] - '0') * 10 + (setting[5] - '0');
  if (cost < kMinCost || cost > kMaxCost) return std::nullopt;
  std::array<unsigned char, kBcryptSaltBytes> salt_bytes;
  if (!DecodeSalt(setting.substr(7, 22), salt_bytes)) return std::nullopt;

  std::array<Word, 4> salt;
  for (std::size_t i = 0; i < salt.size(); ++i) {
    salt[i] = Word{salt_bytes[4 * i]} << 24 | Word{salt_bytes[4 * i + 1]} << 16 |
              Word{salt_bytes[4 * i + 2]} << 8 | Word{salt_bytes[4 * i + 3]};
  }
  Word flip = 0;
  std::array<Word, 18> key_words = KeyWords(key, version == 'a', flip);

  std::array<Word, 6> text = kMagic;
  {
    Eksblowfish cipher(key_words, salt, flip);
    cipher.Rounds(cost, key_words, salt);
    for (std::size_t i = 0; i < text.size(); i += 2) {
      for (int n = 0; n < 64; ++n) cipher.Encrypt(text[i], text[i + 1]);
    }
  }
  OPENSSL_cleanse(key_words.data(), sizeof key_words);

  std::array<unsigned char, 24> hash;
  for (std::size_t i = 0; i < text.size(); ++i) {
    for (int b = 0; b < 4; ++b)
      hash[4 * i + b] = static_cast<unsigned char>(text[i] >> (24 - 8 * b));
  }
  std::string out = BcryptSetting(version, cost, salt_bytes);
  Encode(hash.data(), kHashOutputBytes, out);
  OPENSSL_cleanse(hash.data(), hash.size());
  return out;
}

}  // namespace auth
