#include "internal/overlay/address.h"

#include <gtest/gtest.h>

#include "internal/base/strings.h"

namespace velk::overlay {
namespace {

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}
std::string seq32() {
  std::string k;
  for (int i = 0; i < 32; ++i) k.push_back(static_cast<char>(i));
  return k;
}

TEST(OverlayAddress, WorkedExamples) {
  struct Case {
    std::string key, addr, addrText, subnetText, transform;
  };
  for (const auto& c : std::vector<Case>{
           {seq32(),
            bytes({0x02, 0x0f, 0xfd, 0xfc, 0xfb, 0xfa, 0xf9, 0xf8, 0xf7, 0xf6, 0xf5, 0xf4, 0xf3,
                   0xf2, 0xf1, 0xf0}),
            "20f:fdfc:fbfa:f9f8:f7f6:f5f4:f3f2:f1f0", "30f:fdfc:fbfa:f9f8::/64",
            bytes({0, 1, 2, 3, 4, 5, 6, 7}) + std::string(24, '\xff')},
           {"\x1f" + std::string(31, '\xaa'),
            bytes({0x02, 0x03, 0x05, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55,
                   0x55, 0x55, 0x55}),
            "203:555:5555:5555:5555:5555:5555:5555", "303:555:5555:5555::/64",
            bytes({0x1f, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaf}) + std::string(25, '\xff')},
           {std::string(32, '\0'), bytes({2}) + std::string(15, '\0'), "200::", "300::/64",
            std::string(32, '\xff')},
           {std::string(32, '\xff'), bytes({2}) + std::string(15, '\0'), "200::", "300::/64",
            std::string(32, '\xff')},
       }) {
    EXPECT_EQ(HexEncode(OverlayAddress(c.key)), HexEncode(c.addr)) << HexEncode(c.key);
    EXPECT_EQ(FormatOverlayAddress(c.key), c.addrText);
    EXPECT_EQ(FormatOverlaySubnet(c.key), c.subnetText);
    EXPECT_EQ(HexEncode(SubnetKeyTransform(c.key)), HexEncode(c.transform));
  }
}

TEST(OverlayAddress, WrongLengthKeys) {
  for (size_t n : {0, 31, 33}) {
    std::string k(n, 'a');
    EXPECT_EQ(OverlayAddress(k), std::string(16, '\0'));
    EXPECT_EQ(FormatOverlayAddress(k), "::");
    EXPECT_EQ(HexEncode(OverlaySubnet(k)), "0100000000000000");
    EXPECT_EQ(FormatOverlaySubnet(k), "100::/64");
  }
}

TEST(OverlayAddress, PartialKeys) {
  EXPECT_EQ(PartialKeyForAddr(bytes({2}) + std::string(15, '\0')), std::string(32, '\xff'));
  std::string a = bytes({2, 255}) + std::string(14, '\xff');
  EXPECT_EQ(PartialKeyForAddr(a), std::string(31, '\0') + "\x01");
  // A key whose first 1 bit lies beyond bit 143 fills the address tail with zeros.
  std::string late(32, '\0');
  late[20] = 0x01;
  std::string addr = OverlayAddress(late);
  EXPECT_EQ(static_cast<uint8_t>(addr[1]), 167);
  EXPECT_EQ(addr.substr(2, 11), std::string(11, '\xff'));
  EXPECT_EQ(addr.substr(13), std::string(3, '\0'));
  // The partial key agrees with the key in every bit the address determines.
  std::string k = seq32();
  std::string p = PartialKeyForAddr(OverlayAddress(k));
  EXPECT_EQ(p.substr(0, 16), k.substr(0, 16));
  EXPECT_EQ(p.substr(16), std::string(16, '\xff'));
}

}  // namespace
}  // namespace velk::overlay
