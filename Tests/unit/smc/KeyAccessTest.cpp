// Key access at the byte level: the request blocks the SMC sends and how it reads the replies, through a
// scripted exchange that records every request and answers from a script.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "Shared/SMC/SMC.hpp"

namespace nimbrel {
namespace {

using Block = SMC::Block;
using Bytes = SMC::Bytes;

// Reply blocks are written out by hand here, not with the production encoder, so that a wrong offset
// cannot hide by being mirrored.
Block infoReply(std::uint32_t size, std::uint32_t type) {
  Block reply{};
  for (std::size_t i = 0; i < 4; ++i) {
    reply[28 + i] = static_cast<std::uint8_t>(size >> (8 * i));
    reply[32 + i] = static_cast<std::uint8_t>(type >> (8 * i));
  }
  return reply;
}

Block dataReply(const Bytes& data) {
  Block reply{};
  for (std::size_t i = 0; i < data.size() && 48 + i < reply.size(); ++i) {
    reply[48 + i] = data[i];
  }
  return reply;
}

Block withResult(Block reply, std::uint8_t result) {
  reply[40] = result;
  return reply;
}

// A block with the given bytes at the given offsets and zero everywhere else.
Block blockWith(std::initializer_list<std::pair<std::size_t, std::uint8_t>> bytes) {
  Block block{};
  for (const auto& [offset, value] : bytes) {
    block[offset] = value;
  }
  return block;
}

constexpr std::uint32_t kTypeUInt8 = 0x75693820;  // "ui8 "
constexpr std::uint32_t kTypeFloat = 0x666C7420;  // "flt "

class ScriptedExchange : public ::testing::Test {
 protected:
  void reply(Block block, int kernelStatus = 0) { script_.push_back({kernelStatus, block}); }

  std::unique_ptr<SMC> smc_ = SMC::withExchange([this](const Block& request) {
    requests_.push_back(request);
    if (script_.empty()) {
      ADD_FAILURE() << "exchange beyond the script";
      return SMC::ExchangeResult{1, Block{}};
    }
    auto next = script_.front();
    script_.pop_front();
    return next;
  });
  std::deque<SMC::ExchangeResult> script_;
  std::vector<Block> requests_;
};

TEST(KeyCode, FirstFourBytesWithTheFirstCharacterMostSignificant) {
  struct Case {
    std::string key;
    std::uint32_t code;
  };
  const std::vector<Case> cases = {
      {"FNum", 0x464E756Du},     {"F10Ac", 0x46313041u},  // only the first four characters count
      {"Ab", 0x00004162u},       {"", 0u},
      {"\xC3\xA9", 0x0000C3A9u},  // bytes above 0x7F are not sign-extended into the higher bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SMC::code(c.key), c.code) << c.key;
  }
}

TEST_F(ScriptedExchange, ReadSendsKeyInfoThenReadRequestWithoutTheType) {
  reply(infoReply(1, kTypeUInt8));
  reply(dataReply({2, 7}));

  const auto value = smc_->read("FNum");

  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, Bytes{2});
  ASSERT_EQ(requests_.size(), 2u);
  EXPECT_EQ(requests_[0], blockWith({{0, 0x6D}, {1, 0x75}, {2, 0x4E}, {3, 0x46}, {42, 9}}));
  EXPECT_EQ(requests_[1], blockWith({{0, 0x6D}, {1, 0x75}, {2, 0x4E}, {3, 0x46}, {28, 1}, {42, 5}}));
}

TEST_F(ScriptedExchange, WriteSendsSizeAndValueWithoutTheType) {
  reply(infoReply(4, kTypeFloat));
  reply(Block{});

  const Bytes value{0x00, 0x00, 0x96, 0x44};
  EXPECT_TRUE(smc_->write("F1Tg", value));

  ASSERT_EQ(requests_.size(), 2u);
  // "F1Tg" = 46 31 54 67, stored least significant byte first.
  EXPECT_EQ(requests_[0], blockWith({{0, 0x67}, {1, 0x54}, {2, 0x31}, {3, 0x46}, {42, 9}}));
  EXPECT_EQ(requests_[1], blockWith({{0, 0x67},
                                     {1, 0x54},
                                     {2, 0x31},
                                     {3, 0x46},
                                     {28, 4},
                                     {42, 6},
                                     {48, 0x00},
                                     {49, 0x00},
                                     {50, 0x96},
                                     {51, 0x44}}));
}

TEST_F(ScriptedExchange, ReadAndWriteFailWhenEitherExchangeFails) {
  struct Case {
    std::string name;
    SMC::ExchangeResult info;
    std::optional<SMC::ExchangeResult> second;  // none: the operation must stop after key info
  };
  const SMC::ExchangeResult goodInfo{0, infoReply(1, kTypeUInt8)};
  const std::vector<Case> cases = {
      {"info kernel status", {5, infoReply(1, kTypeUInt8)}, std::nullopt},
      {"info result byte", {0, withResult(infoReply(1, kTypeUInt8), 0x84)}, std::nullopt},
      {"second kernel status", goodInfo, SMC::ExchangeResult{-1, Block{}}},
      {"second result byte", goodInfo, SMC::ExchangeResult{0, withResult(Block{}, 1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool writing : {false, true}) {
      script_.clear();
      requests_.clear();
      script_.push_back(c.info);
      if (c.second) {
        script_.push_back(*c.second);
      }
      const Bytes one{1};
      if (writing) {
        EXPECT_FALSE(smc_->write("F0Md", one));
      } else {
        EXPECT_FALSE(smc_->read("F0Md").has_value());
      }
      EXPECT_EQ(requests_.size(), c.second ? 2u : 1u);
    }
  }
}

TEST_F(ScriptedExchange, FailedExchangeLeavesTheObjectUsable) {
  reply(infoReply(1, kTypeUInt8), static_cast<int>(0xE00002C0u));
  reply(infoReply(1, kTypeUInt8));
  reply(dataReply({3}));

  EXPECT_FALSE(smc_->read("FNum").has_value());
  EXPECT_EQ(smc_->read("FNum"), Bytes{3});
}

TEST_F(ScriptedExchange, SuccessIsTheResultByteAloneWhateverElseTheReplyCarries) {
  // A reply full of unrelated bytes (key, command, reserved fields) is still a success when byte 40 is 0.
  Block noisy = dataReply({0xAB});
  for (const std::size_t offset : {0u, 5u, 36u, 41u, 42u, 47u}) {
    noisy[offset] = 0xFF;
  }
  reply(infoReply(1, kTypeUInt8));
  reply(noisy);
  EXPECT_EQ(smc_->read("Ftst"), Bytes{0xAB});
}

TEST_F(ScriptedExchange, ReadGivesAtMostTheDataAreaAndAsksForTheKeysOwnSize) {
  struct Case {
    std::uint32_t size;
    Bytes expected;
  };
  Bytes full(32);
  for (std::size_t i = 0; i < full.size(); ++i) {
    full[i] = static_cast<std::uint8_t>(i + 1);
  }
  const std::vector<Case> cases = {
      {0, Bytes{}},
      {3, Bytes{1, 2, 3}},
      {32, full},
      {40, full},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    requests_.clear();
    reply(infoReply(c.size, kTypeUInt8));
    reply(dataReply(full));
    const auto value = smc_->read("LONG");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, c.expected);
    ASSERT_EQ(requests_.size(), 2u);
    EXPECT_EQ(requests_[1][28], static_cast<std::uint8_t>(c.size));
  }
}

TEST_F(ScriptedExchange, WriteOfTheWrongSizeStopsAfterKeyInfo) {
  reply(infoReply(1, kTypeUInt8));
  const Bytes four{1, 2, 3, 4};
  EXPECT_FALSE(smc_->write("F0Md", four));
  EXPECT_EQ(requests_.size(), 1u);
}

TEST_F(ScriptedExchange, WriteLargerThanTheDataAreaIsRefusedWithoutAnyExchange) {
  const Bytes tooLong(33, 0x5A);
  EXPECT_FALSE(smc_->write("LONG", tooLong));
  EXPECT_TRUE(requests_.empty());

  // The largest value that fits fills the data area to its last byte.
  const Bytes fits(32, 0x5A);
  reply(infoReply(32, kTypeUInt8));
  reply(Block{});
  EXPECT_TRUE(smc_->write("LONG", fits));
  ASSERT_EQ(requests_.size(), 2u);
  EXPECT_EQ(requests_[1][47], 0);
  EXPECT_EQ(requests_[1][48], 0x5A);
  EXPECT_EQ(requests_[1][79], 0x5A);
}

TEST(ExchangeSeam, AnEmptyExchangeGivesNoSMC) {
  EXPECT_EQ(SMC::withExchange(SMC::Exchange{}), nullptr);
}

}  // namespace
}  // namespace nimbrel
