// What the machine offers the program.
#ifndef MARLIN_BASE_SYSTEM_INFO_H_
#define MARLIN_BASE_SYSTEM_INFO_H_

namespace marlin {

// The logical processors the program may run on; at least 1.
int LogicalProcessors();

}  // namespace marlin

#endif  // MARLIN_BASE_SYSTEM_INFO_H_
