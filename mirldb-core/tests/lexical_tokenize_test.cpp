#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "mirldb-core/src/lexical/tokenize.h"

namespace mirldb::lexical {
namespace {

using Tokens = std::vector<std::string>;

struct TokenizeCase {
  std::string text;
  Tokens expected;
};

TEST(Tokenize, Cases) {
  const std::vector<TokenizeCase> cases = {
      {"", {}},
      {"Hello, World!", {"hello", "world"}},
      {"e-mail x-ray release 1.2.3 a/b", {"e-mail", "x-ray", "release", "1.2.3", "a/b"}},
      // A joiner followed by another joiner or by the end ends the token, and
      // a leading joiner is dropped.
      {"-a- --b-- a--b a.-b", {"a", "b", "a", "b", "a", "b"}},
      {"a.", {"a"}},
      {"a-b-c.d/e", {"a-b-c.d/e"}},
      {"3.14 1,000", {"3.14", "1", "000"}},
      {"na\u00efve caf\u00e9", {"na", "ve", "caf"}},
      {"a+b c#d", {"a", "b", "c", "d"}},
      {"\uff21\uff22\uff23", {}},
      {"\uff12", {}},
      {" \t\n\u3000 ,.;:!?-/()[]{}", {}},
      {"the the a", {"the", "the", "a"}},
      {"MiXeD CASE 42X", {"mixed", "case", "42x"}},
      {"snake_case", {"snake", "case"}},
      // Kelvin sign lowers to "k", also after a joiner.
      {"\u212am", {"km"}},
      {"5-\u212a", {"5-k"}},
      // Capital I with dot above lowers to "i" and a combining dot, which
      // ends the token.
      {"\u0130stanbul", {"i", "stanbul"}},
      {"x-\u0130", {"x-i"}},
      // Greek final sigma and other non-ASCII letters never reach a token.
      {"\u039f\u0394\u039f\u03a3 road", {"road"}},
      {"a\u0301b", {"a", "b"}},
      // Malformed bytes separate like any other non-token character.
      {"ab\xff" "cd\xc0\xaf" "ef", {"ab", "cd", "ef"}},
      {std::string("a\0b", 3), {"a", "b"}},
  };
  for (const TokenizeCase& c : cases) {
    EXPECT_EQ(tokenize(c.text), c.expected) << "text: " << c.text;
  }
}

TEST(Tokenize, TokensKeepTheirShapeOnNoisyInput) {
  // Every token is non-empty ASCII a-z, 0-9 and single joiners between them.
  const std::string noisy =
      "--A.b..C//d-/e \u212a\u0130-\u00c9.x 9/9/9- ./a .b. Z-Z-Z--z \xe2\x80 q-.-r s/t.u-v";
  for (const std::string& token : tokenize(noisy)) {
    ASSERT_FALSE(token.empty());
    const auto is_token_char = [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    };
    EXPECT_TRUE(is_token_char(token.front()) && is_token_char(token.back())) << token;
    for (std::size_t i = 0; i < token.size(); ++i) {
      if (!is_token_char(token[i])) {
        EXPECT_TRUE(token[i] == '-' || token[i] == '.' || token[i] == '/') << token;
        EXPECT_TRUE(is_token_char(token[i + 1])) << token;
      }
    }
  }
  EXPECT_EQ(tokenize(noisy),
            (Tokens{"a.b", "c", "d", "e", "ki", "x", "9/9/9", "a", "b", "z-z-z", "z", "q", "r",
                    "s/t.u-v"}));
}

// Tokens are the matches of [a-z0-9]+([-./][a-z0-9]+)* in the lowered text.
// Random texts are built from pieces whose lower-case form is known.
TEST(Tokenize, RandomTextsMatchTheTokenPatternOfTheLoweredText) {
  struct Piece {
    std::string text;
    std::string lowered;
  };
  const std::vector<Piece> pieces = {
      {"a", "a"},         {"Q", "q"},           {"z", "z"},
      {"0", "0"},         {"9", "9"},           {"-", "-"},
      {".", "."},         {"/", "/"},           {" ", " "},
      {",", ","},         {"_", "_"},           {"\u212a", "k"},
      {"\u0130", "i\u0307"}, {"\u00c9", "\u00e9"}, {"\u03a3", "\u03c3"},
      {"\uff21", "\uff41"}, {"\xff", "\xff"},     {"\n", "\n"},
  };
  const std::regex token_pattern("[a-z0-9]+(?:[-./][a-z0-9]+)*");
  std::mt19937 rng(99);
  for (int round = 0; round < 300; ++round) {
    std::string text;
    std::string lowered;
    const std::size_t length = rng() % 30;
    for (std::size_t i = 0; i < length; ++i) {
      const Piece& piece = pieces[rng() % pieces.size()];
      text += piece.text;
      lowered += piece.lowered;
    }
    Tokens expected;
    for (auto match = std::sregex_iterator(lowered.begin(), lowered.end(), token_pattern);
         match != std::sregex_iterator(); ++match) {
      expected.push_back(match->str());
    }
    EXPECT_EQ(tokenize(text), expected) << testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace mirldb::lexical
