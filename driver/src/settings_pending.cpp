// The test seam that reports settings operations that are not built yet. Every operation is
// built, so none is ever reported; the seam stays for the tests that check that no request
// reaches an unbuilt operation.
#include <string>
#include <vector>

#include "testing.h"

std::vector<std::string> driver_testing::TakePendingOperationCalls() { return {}; }
