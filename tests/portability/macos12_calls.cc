// Fixture for the macOS stage's check that a build for a Mac refuses a call
// to what came after its deployment target, macOS 12.0, whether or not
// warnings are errors: compiled with a product source's flags, less
// -Werror, exactly the lines marked "newer" below must fail. Apple's compiler only warns of such
// a call and links it weakly, so that on macOS 12.0 it would call nothing.
// The call is one the macOS 12 headers mark as new in 12.1; guarded by a
// check of the running system, it is fine.
#include <pthread.h>

void freezeUnguarded() { pthread_jit_write_freeze_callbacks_np(); }  // newer

void freezeGuarded() {
  if (__builtin_available(macOS 12.1, *)) {
    pthread_jit_write_freeze_callbacks_np();
  }
}
