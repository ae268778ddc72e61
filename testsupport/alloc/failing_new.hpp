// Allocation failure on request, for tests that show what a call leaves behind when memory
// runs out at any point inside it.
//
// failing_new.cpp replaces the global operator new. It is built as the object library
// ravn-testsupport-failing-new, which only the test programs that use these functions
// link: a replacement inside a static library would be picked up by every program that
// links the library.
//
//   test::fail_allocation_after(2);   // two more allocations succeed, the third throws
//   try { call(); } catch (const std::bad_alloc&) { /* state as it was */ }
//   const bool never_reached = test::disarm_allocation_failure();
//
// Only the calling thread is affected, so a test framework's own threads never see a
// failure.
#pragma once

namespace ravn::test {

// Arms a failure on this thread: `n` more allocations succeed and the next one throws
// std::bad_alloc; the failure disarms itself as it fires. A negative `n` disarms.
void fail_allocation_after(long n);

// Disarms the failure; true when it was still armed, that is, when the call under test
// allocated too little to reach it.
bool disarm_allocation_failure();

}  // namespace ravn::test
