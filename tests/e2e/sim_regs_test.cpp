// The simulator's register file: parsing a byte-mode register dump, the register pointer on
// the bus, unreadable registers, and the bus-file item that loads a dump.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "bus.h"
#include "bus_file.h"
#include "master.h"
#include "regs.h"

namespace korvane::sim {
namespace {

// A dump as the tool prints it for a range of registers (0x05-0x1c): the cells outside the
// range are blank, the register at 0x12 did not answer, the first two lines are chatter.
constexpr const char* kRangeDump =
    "No size specified (using byte-data access)\n"
    "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f    0123456789abcdef\n"
    "00:                60 61 62 63 64 65 66 67 68 69 6a              `abcdefghij\n"
    "10: 0f 1e XX 3C 4b 5a 69 78 87 96 a5 b4 c3                ??X<KZix?????   \n";

RegisterDump Parse(const std::string& text) {
  std::istringstream in(text);
  RegisterDump dump;
  std::string error;
  EXPECT_TRUE(ParseRegisterDump(in, &dump, &error)) << error;
  return dump;
}

TEST(RegisterDumpTest, ReadsCellsByColumnAndMarksUnreadableRegisters) {
  const RegisterDump dump = Parse(kRangeDump);
  EXPECT_EQ(0x00, dump.values[0x04]);  // blank cells keep the default
  EXPECT_EQ(0x60, dump.values[0x05]);
  EXPECT_EQ(0x6A, dump.values[0x0F]);
  EXPECT_EQ(0x1E, dump.values[0x11]);
  EXPECT_EQ(0x3C, dump.values[0x13]);  // either case
  EXPECT_EQ(0xC3, dump.values[0x1C]);
  EXPECT_EQ(0x00, dump.values[0x1D]);
  EXPECT_EQ(1u, dump.unreadable.count());
  EXPECT_TRUE(dump.unreadable[0x12]);

  // A full row's last cell and the ASCII column after it, Windows line ends.
  const RegisterDump full =
      Parse("f0: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e ff    ...............X\r\n");
  EXPECT_EQ(0xFF, full.values[0xFF]);
  EXPECT_EQ(0x0E, full.values[0xFE]);
  EXPECT_TRUE(full.unreadable.none());
}

TEST(RegisterDumpTest, RejectsMalformedRowsNamingTheLine) {
  struct Case {
    const char* text;
    const char* line;
  };
  for (const Case& c : {Case{"hello\n", ""},  // no rows at all
                        Case{"00: 01 02\n08: 01\n", "line 2"},
                        Case{"00: 01\n10: 02\n00: 03\n", "line 3"},
                        Case{"00: 01 0g 03\n", "line 1"},
                        Case{"\n00: 01 XY 03\n", "line 2"},
                        Case{"00: 01  02\n", "line 1"},
                        Case{"00: 0102 03\n", "line 1"}}) {
    std::istringstream in(c.text);
    RegisterDump dump;
    std::string error;
    EXPECT_FALSE(ParseRegisterDump(in, &dump, &error)) << c.text;
    EXPECT_EQ(0u, error.rfind(c.line, 0)) << c.text << " -> " << error;
  }
}

class RegisterFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterDump seed;
    for (int i = 0; i < 256; ++i) seed.values[static_cast<std::size_t>(i)] = static_cast<uint8_t>(255 - i);
    seed.unreadable.set(0x40);
    auto device = std::make_unique<RegisterFile>(0x23, seed, "test");
    regs = device.get();
    ASSERT_TRUE(bus.Add(std::move(device)));
  }
  uint8_t Write(std::vector<uint8_t> bytes, uint16_t* acknowledged) {
    return MasterWrite(bus, 0x46, bytes.data(), bytes.size(), &now, acknowledged);
  }
  std::vector<uint8_t> Read(std::size_t count) {
    std::vector<uint8_t> data;
    EXPECT_EQ(kStatusOk, MasterRead(bus, 0x47, count, &now, &data));
    return data;
  }
  Bus bus;
  RegisterFile* regs = nullptr;
  Millis now = 0;
};

TEST_F(RegisterFileTest, PointerSetByFirstByteIncrementsAndWrapsForWritesAndReads) {
  uint16_t acked = 0;
  // Three bytes stored from 0xFE on: the pointer wraps to 0x00.
  ASSERT_EQ(kStatusOk, Write({0xFE, 0x11, 0x22, 0x33}, &acked));
  EXPECT_EQ(4, acked);
  EXPECT_EQ(0x11, regs->Register(0xFE));
  EXPECT_EQ(0x22, regs->Register(0xFF));
  EXPECT_EQ(0x33, regs->Register(0x00));
  EXPECT_EQ(0xFE, regs->Register(0x01));  // untouched seed

  // Set the pointer only, then read across the wrap; a second read goes on from there.
  ASSERT_EQ(kStatusOk, Write({0xFD}, &acked));
  EXPECT_EQ((std::vector<uint8_t>{0x02, 0x11, 0x22}), Read(3));
  EXPECT_EQ((std::vector<uint8_t>{0x33, 0xFE}), Read(2));
  EXPECT_EQ(0x02, regs->Pointer());
}

TEST_F(RegisterFileTest, UnreadableRegisterRefusesPointerAndStoreButReadsAcrossAsFF) {
  uint16_t acked = 0;
  EXPECT_EQ(kStatusNack, Write({0x40}, &acked));
  EXPECT_EQ(0, acked);
  // A write running into it stops there: 0x3F is stored, the byte for 0x40 is refused.
  EXPECT_EQ(kStatusNack, Write({0x3F, 0xAA, 0xBB}, &acked));
  EXPECT_EQ(2, acked);
  EXPECT_EQ(0xAA, regs->Register(0x3F));
  EXPECT_EQ(0xBF, regs->Register(0x40));
  ASSERT_EQ(kStatusOk, Write({0x3F}, &acked));
  EXPECT_EQ((std::vector<uint8_t>{0xAA, 0xFF, 0xBE}), Read(3));
}

TEST(RegsBusFileTest, FindsARelativeDumpInTheBusFilesFolderAndReportsBadOnes) {
  const auto folder = std::filesystem::path(::testing::TempDir()) / "korvane_regs_bus_file";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "good.i2cdump") << "70: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 5a\n";
  std::ofstream(folder / "bad.i2cdump") << "00: 00 00\n00: 01\n";

  Bus bus;
  std::string error;
  std::istringstream good("regs 0x77 good.i2cdump\n");
  ASSERT_TRUE(LoadBus(good, 5, &bus, &error, folder.string())) << error;
  std::vector<uint8_t> data;
  Millis now = 0;
  const uint8_t pointer = 0x7F;
  uint16_t acked = 0;
  ASSERT_EQ(kStatusOk, MasterWrite(bus, 0xEE, &pointer, 1, &now, &acked));
  ASSERT_EQ(kStatusOk, MasterRead(bus, 0xEF, 1, &now, &data));
  EXPECT_EQ((std::vector<uint8_t>{0x5A}), data);
  EXPECT_NE(std::string::npos, DescribeBus(bus)[0].find("register file"));

  struct Case {
    const char* text;
    const char* message;
  };
  for (const Case& c : {Case{"regs 0x77 missing.i2cdump", "cannot read"},
                        Case{"\nregs 0x77 bad.i2cdump", "bad.i2cdump: line 2: row given twice"},
                        Case{"regs 0x80 good.i2cdump", "address above"},
                        Case{"regs 0x77", "expected: regs"},
                        Case{"sensor 0x77\nregs 0x77 good.i2cdump", "address taken"}}) {
    Bus other;
    std::istringstream in(c.text);
    EXPECT_FALSE(LoadBus(in, 5, &other, &error, folder.string())) << c.text;
    EXPECT_NE(std::string::npos, error.find(c.message)) << c.text << " -> " << error;
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace korvane::sim
