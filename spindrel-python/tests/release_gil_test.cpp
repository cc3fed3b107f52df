#include <gtest/gtest.h>

#include "mirldb-core/src/vector/gpu.h"
#include "spindrel-python/src/binding/python.h"

namespace spindrel_py {
namespace {

// Python writes os.environ under the interpreter lock; work that runs
// without the lock must see the device-scan switch as it stood when the
// lock was released, without reading the environment itself.
TEST(ReleaseGil, TakesTheDeviceScanSwitchWhileTheLockIsHeld) {
  PyRef os(PyImport_ImportModule("os"));
  ASSERT_TRUE(os);
  PyRef environ(PyObject_GetAttrString(os.get(), "environ"));
  ASSERT_TRUE(environ);
  PyRef key(PyUnicode_FromString("MIRLDB_GPU_DIRECT_SPINDREL"));
  PyRef off(PyUnicode_FromString(" OFF"));
  ASSERT_EQ(PyObject_SetItem(environ.get(), key.get(), off.get()), 0);
  {
    ReleaseGil unlocked;
    EXPECT_FALSE(mirldb::vector::gpu_scan_enabled());
  }
  ASSERT_EQ(PyObject_DelItem(environ.get(), key.get()), 0);
  EXPECT_FALSE(mirldb::vector::gpu_scan_enabled());  // not read again until the next release
  {
    ReleaseGil unlocked;
    EXPECT_TRUE(mirldb::vector::gpu_scan_enabled());
  }
}

}  // namespace
}  // namespace spindrel_py
