// The process table's entry of this process, made when the process first reaches a machine root.
#pragma once

namespace win32::detail {

// Writes this process's table entry under the current machine root, unless the process that
// created it has written it already.
void enter_process_table();

}  // namespace win32::detail
