/*
 * Tests an in-memory file store: a list that creates, opens, renames, deletes and copies named
 * files, and file objects that hand out integer handles over one shared byte buffer, each handle
 * with its own position. Names match ignoring case and surrounding blanks. A file created through
 * the list starts exclusive, so other opens are refused until it is set to shared or closed.
 * Failures come back as negated error codes; positive results are handles.
 */
#include "engine/base/memfile.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "engine/base/errors.h"

using namespace Dbbase;

TEST(MemoryFiles, CreateWhileOpenIsRefusedAndRecreateEmpties) {
  TMemoryFileList list;
  TMemoryFile* f = nullptr;
  std::int32_t h = list.CreateMemoryFile("X.DAT", f);
  ASSERT_GT(h, 0);
  f->Write(h, "hello", 5);
  TMemoryFile* g = nullptr;
  // The padded lowercase name still finds X.DAT, and because X.DAT has an open handle the second
  // create is refused instead of reopening it.
  EXPECT_EQ(list.CreateMemoryFile(" x.dat ", g), -VE_OSEACCES);
  f->Close(h);
  // Once the file is closed, creating the same name returns the existing file object emptied, not
  // a new one.
  h = list.CreateMemoryFile("x.dat", g);
  ASSERT_GT(h, 0);
  EXPECT_EQ(g, f);
  EXPECT_EQ(g->Size(), 0);
  // A name whose file part is only blanks before the extension is rejected, and so is an empty
  // name.
  EXPECT_EQ(list.CreateMemoryFile("/dir/  .dat", g), -VE_OSEINVALIDPATH);
  EXPECT_EQ(list.CreateMemoryFile("", g), -VE_OSEINVALIDPATH);
}

TEST(MemoryFiles, OpenRespectsExclusiveness) {
  TMemoryFileList list;
  TMemoryFile* f = nullptr;
  EXPECT_EQ(list.OpenMemoryFile("none", f, false), -VE_OSEINVALIDPATH);
  std::int32_t h = list.CreateMemoryFile("t.dat", f);
  TMemoryFile* refused = nullptr;
  EXPECT_EQ(list.OpenMemoryFile("t.dat", refused, false), -VE_OSEACCES);  // created exclusive
  EXPECT_EQ(refused, nullptr);
  f->Close(h);
  std::int32_t a = list.OpenMemoryFile("t.dat", f, false);
  std::int32_t b = list.OpenMemoryFile("T.DAT", f, false);
  EXPECT_GT(a, 0);
  EXPECT_GT(b, 0);
  EXPECT_NE(a, b);
  // Exclusive access is refused while two shared handles are open, and delete and rename also fail
  // until every handle is closed.
  EXPECT_EQ(list.OpenMemoryFile("t.dat", refused, true), -VE_OSEACCES);
  EXPECT_FALSE(list.DeleteMemoryFile("t.dat"));
  EXPECT_FALSE(list.RenameMemoryFile("t.dat", "u.dat"));
  f->Close(a);
  f->Close(b);
  EXPECT_TRUE(list.RenameMemoryFile("t.dat", "u.dat"));
  EXPECT_FALSE(list.MemoryFileExists("t.dat"));
  EXPECT_TRUE(list.DeleteMemoryFile("u.dat"));
  EXPECT_EQ(list.Count(), 0);
}

TEST(MemoryFiles, HandlesKeepSeparatePositionsAndLocksBelongToTheFile) {
  TMemoryFileList list;
  TMemoryFile* f = nullptr;
  std::int32_t a = list.CreateMemoryFile("p.dat", f);
  // Shared mode lets b open on the same file; writes through a leave b's position at 0.
  f->SetExclusive(false);
  std::int32_t b = f->Open();
  std::vector<char> data(100);
  for (int i = 0; i < 100; ++i) data[i] = static_cast<char>(i);
  EXPECT_EQ(f->Write(a, data.data(), 100), 100);
  char c = 0;
  EXPECT_EQ(f->Read(b, &c, 1), 1);
  EXPECT_EQ(c, 0);
  // Origin 2 counts from the end, so 100 bytes minus 10 puts a at 90; origin 1 is relative and
  // origin 0 is absolute.
  EXPECT_EQ(f->Seek(a, -10, 2), 90);
  EXPECT_EQ(f->Read(a, &c, 1), 1);
  EXPECT_EQ(c, 90);
  EXPECT_EQ(f->Seek(b, 0, 1), 1);
  EXPECT_EQ(f->Seek(b, 5, 7), 1);    // unknown origin: unchanged
  EXPECT_EQ(f->Seek(999, 5, 0), 0);  // handle not open
  f->Seek(b, INT32_MAX, 0);
  // INT32_MAX plus 10 is held at INT32_MAX instead of wrapping negative.
  EXPECT_EQ(f->Seek(b, 10, 1), INT32_MAX);  // saturates, never wraps
  f->Seek(b, 1, 0);
  f->Seek(a, 200, 0);
  EXPECT_EQ(f->Read(a, &c, 1), 0);  // outside the content

  // Locks cover offset up to offset plus length and belong to the file, not to a handle. Bytes
  // 10..14 are held, so 14 clashes while 15 is free. An unlock must name exactly the locked range.
  EXPECT_TRUE(f->Lock(10, 5));
  EXPECT_FALSE(f->Lock(14, 1));
  EXPECT_TRUE(f->Lock(15, 1));
  EXPECT_FALSE(f->Unlock(10, 4));
  EXPECT_TRUE(f->Unlock(10, 5));
  EXPECT_TRUE(f->Lock(14, 1));
}

TEST(MemoryFiles, ZeroCountWriteTruncatesOrExtends) {
  TMemoryFileList list;
  TMemoryFile* f = nullptr;
  std::int32_t h = list.CreateMemoryFile("z.dat", f);
  std::vector<char> data(100, 'a');
  f->Write(h, data.data(), 100);
  f->Seek(h, 40, 0);
  // A zero-count write sets the size to the handle's position. Capacity grows in steps of 65535:
  // 40 bytes keep one step, 70000 bytes need two (131070), and size 0 frees it.
  EXPECT_EQ(f->Write(h, nullptr, 0), 0);
  EXPECT_EQ(f->Size(), 40);
  EXPECT_EQ(f->Capacity(), 65535);
  // Extending again shows zeros where the cut-off bytes were.
  f->Seek(h, 70000, 0);
  f->Write(h, nullptr, 0);
  EXPECT_EQ(f->Size(), 70000);
  EXPECT_EQ(f->Capacity(), 131070);
  std::vector<char> back(70000, 'x');
  f->Seek(h, 0, 0);
  EXPECT_EQ(f->Read(h, back.data(), 70000), 70000);
  EXPECT_EQ(back[39], 'a');
  EXPECT_EQ(back[40], 0);
  EXPECT_EQ(back[99], 0);
  f->Seek(h, 0, 0);
  f->Write(h, nullptr, 0);
  EXPECT_EQ(f->Capacity(), 0);
}

TEST(MemoryFiles, HandleNumbersStayUniqueUnderAnyOrder) {
  TMemoryFile f("h.dat");
  std::mt19937 rng(7);
  std::vector<std::int32_t> open;
  for (int step = 0; step < 2000; ++step) {
    if (open.empty() || rng() % 2) {
      // Random opens and closes (seed 7) check that a reused handle number never equals one that
      // is still open.
      std::int32_t h = f.Open();
      ASSERT_GT(h, 0);
      for (auto o : open) ASSERT_NE(o, h);
      open.push_back(h);
    } else {
      std::size_t i = rng() % open.size();
      f.Close(open[i]);
      open.erase(open.begin() + static_cast<long>(i));
    }
  }
}

TEST(MemoryFiles, CopyToAndFromMemoryFiles) {
  TMemoryFileList list;
  TMemoryFile* src = nullptr;
  std::int32_t h = list.CreateMemoryFile("src.dat", src);
  std::vector<char> data(150000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  src->Write(h, data.data(), static_cast<std::int32_t>(data.size()));
  ASSERT_EQ(list.CopyMemoryFile(*src, h, "copy.dat"), 0);
  TMemoryFile* copy = list.FindMemoryFile("copy.dat");
  ASSERT_NE(copy, nullptr);
  // The copy is stored under the new name with no handle left open on it.
  EXPECT_EQ(copy->OpenHandleCount(), 0);
  EXPECT_EQ(copy->Size(), 150000);

  // Copy back over a longer file: the result is exactly the source.
  TMemoryFile* dst = nullptr;
  std::int32_t d = list.CreateMemoryFile("dst.dat", dst);
  std::vector<char> junk(200000, 'j');
  dst->Write(d, junk.data(), 200000);
  // Copying from a stored file replaces the destination's contents and size, here cutting 200000
  // bytes down to 150000.
  ASSERT_EQ(list.CopyFromMemoryFile(*dst, d, "copy.dat"), 0);
  EXPECT_EQ(dst->Size(), 150000);
  std::vector<char> back(150000);
  dst->Seek(d, 0, 0);
  dst->Read(d, back.data(), 150000);
  EXPECT_EQ(back, data);
  EXPECT_EQ(list.CopyFromMemoryFile(*dst, d, "missing.dat"), -VE_OSEINVALIDPATH);
}
