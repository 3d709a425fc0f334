#pragma once

// Published AES test vectors, in hexadecimal: the key expansions and example ciphertexts of the
// AES standard (FIPS-197, Appendices A and C), the CTR examples of NIST SP 800-38A (F.5), and the
// GCM test cases without additional data and with 96-bit IVs (test cases 1-3, 7-9 and 13-15 of
// the GCM submission, with their hash subkeys H).

#include <cstdint>
#include <string>
#include <vector>

namespace orvane::test {

/// Returns the bytes of a string of hexadecimal digit pairs.
inline std::vector<uint8_t> hexBytes(const std::string& hex)
{
  std::vector<uint8_t> res(hex.size() / 2);
  for (std::size_t i = 0; i < res.size(); ++i)
    res[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  return res;
}

/// Returns the 16-byte blocks of a string of hexadecimal digits (a multiple of 32 digits).
inline std::vector<std::vector<uint8_t>> hexBlocks(const std::string& hex)
{
  std::vector<std::vector<uint8_t>> res;
  for (std::size_t i = 0; i < hex.size(); i += 32)
    res.push_back(hexBytes(hex.substr(i, 32)));
  return res;
}

/// A key and its expansion into round keys.
struct KeyExpansionVector
{
  std::string key;
  std::vector<std::string> roundKeys;
};

/// FIPS-197 Appendix A.1-A.3: the expansions of a 128-, 192- and 256-bit key.
inline const std::vector<KeyExpansionVector>& keyExpansionVectors()
{
  static const std::vector<KeyExpansionVector> vectors = {
      {"2b7e151628aed2a6abf7158809cf4f3c",
       {"2b7e151628aed2a6abf7158809cf4f3c", "a0fafe1788542cb123a339392a6c7605", "f2c295f27a96b9435935807a7359f67f",
        "3d80477d4716fe3e1e237e446d7a883b", "ef44a541a8525b7fb671253bdb0bad00", "d4d1c6f87c839d87caf2b8bc11f915bc",
        "6d88a37a110b3efddbf98641ca0093fd", "4e54f70e5f5fc9f384a64fb24ea6dc4f", "ead27321b58dbad2312bf5607f8d292f",
        "ac7766f319fadc2128d12941575c006e", "d014f9a8c9ee2589e13f0cc8b6630ca6"}},
      {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
       {"8e73b0f7da0e6452c810f32b809079e5", "62f8ead2522c6b7bfe0c91f72402f5a5", "ec12068e6c827f6b0e7a95b95c56fec2",
        "4db7b4bd69b5411885a74796e92538fd", "e75fad44bb095386485af05721efb14f", "a448f6d94d6dce24aa326360113b30e6",
        "a25e7ed583b1cf9a27f939436a94f767", "c0a69407d19da4e1ec1786eb6fa64971", "485f703222cb8755e26d135233f0b7b3",
        "40beeb282f18a2596747d26b458c553e", "a7e1466c9411f1df821f750aad07d753", "ca4005388fcc5006282d166abc3ce7b5",
        "e98ba06f448c773c8ecc720401002202"}},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       {"603deb1015ca71be2b73aef0857d7781", "1f352c073b6108d72d9810a30914dff4", "9ba354118e6925afa51a8b5f2067fcde",
        "a8b09c1a93d194cdbe49846eb75d5b9a", "d59aecb85bf3c917fee94248de8ebe96", "b5a9328a2678a647983122292f6c79b3",
        "812c81addadf48ba24360af2fab8b464", "98c5bfc9bebd198e268c3ba709e04214", "68007bacb2df331696e939e46c518d80",
        "c814e20476a9fb8a5025c02d59c58239", "de1369676ccc5a71fa2563959674ee15", "5886ca5d2e2f31d77e0af1fa27cf73c3",
        "749c47ab18501ddae2757e4f7401905a", "cafaaae3e4d59b349adf6acebd10190d", "fe4890d1e6188d0b046df344706c631e"}},
  };
  return vectors;
}

/// A key, plain blocks, an IV (empty for ECB) and the expected ciphertext blocks.
struct CipherVector
{
  std::string key;
  std::string plain;
  std::string iv;
  std::string cipher;
};

/// FIPS-197 Appendix C.1-C.3: one block under a 128-, 192- and 256-bit key (ECB).
inline const std::vector<CipherVector>& ecbVectors()
{
  static const std::vector<CipherVector> vectors = {
      {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff", "",
       "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff", "",
       "8ea2b7ca516745bfeafc49904b496089"},
  };
  return vectors;
}

/// NIST SP 800-38A F.5.1, F.5.3 and F.5.5: CTR-AES128, -192 and -256 encryption of four blocks.
inline const std::vector<CipherVector>& ctrVectors()
{
  static const std::string plain = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                                   "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
  static const std::string counter = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
  static const std::vector<CipherVector> vectors = {
      {"2b7e151628aed2a6abf7158809cf4f3c", plain, counter,
       "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
       "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
      {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", plain, counter,
       "1abc932417521ca24f2b0459fe7e6e0b090339ec0aa6faefd5ccc2c6f4ce8e94"
       "1e36b26bd1ebc670d1bd1d665620abf74f78a7f6d29809585a97daec58c6b050"},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", plain, counter,
       "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
       "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"},
  };
  return vectors;
}

/// A GCM test case without additional data: key, 96-bit IV, plaintext, ciphertext, tag and
/// the hash subkey H = E(K, 0^128).
struct GcmVector
{
  std::string name;
  std::string key;
  std::string iv;
  std::string plain;
  std::string cipher;
  std::string tag;
  std::string h;
};

/// GCM test cases 1-3 (AES-128), 7-9 (AES-192) and 13-15 (AES-256).
inline const std::vector<GcmVector>& gcmVectors()
{
  static const std::string zeroIv = "000000000000000000000000";
  static const std::string iv = "cafebabefacedbaddecaf888";
  static const std::string zeroBlock = "00000000000000000000000000000000";
  static const std::string plain = "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
                                   "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
  static const std::string key128 = "feffe9928665731c6d6a8f9467308308";
  static const std::vector<GcmVector> vectors = {
      {"case1", zeroBlock, zeroIv, "", "", "58e2fccefa7e3061367f1d57a4e7455a", "66e94bd4ef8a2c3b884cfa59ca342b2e"},
      {"case2", zeroBlock, zeroIv, zeroBlock, "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf",
       "66e94bd4ef8a2c3b884cfa59ca342b2e"},
      {"case3", key128, iv, plain,
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
       "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985",
       "4d5c2af327cd64a62cf35abd2ba6fab4", "b83b533708bf535d0aa6e52980d53b78"},
      {"case7", zeroBlock + "0000000000000000", zeroIv, "", "", "cd33b28ac773f74ba00ed1f312572435",
       "aae06992acbf52a3e8f4a96ec9300bd7"},
      {"case8", zeroBlock + "0000000000000000", zeroIv, zeroBlock, "98e7247c07f0fe411c267e4384b0f600",
       "2ff58d80033927ab8ef4d4587514f0fb", "aae06992acbf52a3e8f4a96ec9300bd7"},
      {"case9", key128 + "feffe9928665731c", iv, plain,
       "3980ca0b3c00e841eb06fac4872a2757859e1ceaa6efd984628593b40ca1e19c"
       "7d773d00c144c525ac619d18c84a3f4718e2448b2fe324d9ccda2710acade256",
       "9924a7c8587336bfb118024db8674a14", "466923ec9ae682214f2c082badb39249"},
      {"case13", zeroBlock + zeroBlock, zeroIv, "", "", "530f8afbc74536b9a963b4f1c4cb738b",
       "dc95c078a2408989ad48a21492842087"},
      {"case14", zeroBlock + zeroBlock, zeroIv, zeroBlock, "cea7403d4d606b6e074ec5d3baf39d18",
       "d0d1c8a799996bf0265b98b5d48ab919", "dc95c078a2408989ad48a21492842087"},
      {"case15", key128 + key128, iv, plain,
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
       "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
       "b094dac5d93471bdec1a502270e3cc6c", "acbef20579b4b8ebce889bac8732dad7"},
  };
  return vectors;
}

} // namespace orvane::test
