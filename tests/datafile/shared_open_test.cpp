// Opening a table in shared use while another program is in the middle of
// an update: the header and the data file's length may disagree for a
// moment (the new slot written and the header not yet).  The open reads
// the header again until they agree; a disagreement that lasts is damage.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/datafile/datafile_fixture.h"

namespace dftest {
namespace {

class SharedOpenTest : public DataFileTest {
 protected:
  void SetUp() override {
    DataFileTest::SetUp();
    TTableShape shape;
    shape.fields = {Field("ID", dtInteger)};
    shape.keys = {Key("", {1}, true)};
    Create("t", shape);
    dat_ = Path("t.dat");
    size_ = std::filesystem::file_size(dat_);
  }

  // Bytes of a slot that the header does not count yet.
  void GrowByAPartialSlot() { std::filesystem::resize_file(dat_, size_ + 7); }

  std::string dat_;
  std::uintmax_t size_ = 0;
};

TEST_F(SharedOpenTest, AnUpdateInFlightIsWaitedFor) {
  GrowByAPartialSlot();
  std::thread other([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    std::filesystem::resize_file(dat_, size_);
  });
  auto t = Table("t", false);
  EXPECT_EQ(ErrorOf([&] { t->Open(); }), 0);
  other.join();
}

TEST_F(SharedOpenTest, ADisagreementThatLastsIsDamage) {
  GrowByAPartialSlot();
  for (bool exclusive : {false, true}) {
    SCOPED_TRACE(exclusive ? "exclusive" : "shared");
    auto t = Table("t", exclusive);
    EXPECT_EQ(ErrorOf([&] { t->Open(); }), VE_HEADERCORRUPT);
    EXPECT_FALSE(t->IsOpen());
  }
}

}  // namespace
}  // namespace dftest
