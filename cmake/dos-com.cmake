# SPDX-License-Identifier: MIT
# The DOS programs: clang's code for the processor's real mode (a 386 or later), freestanding,
# linked by GNU ld into flat .COM files (platform/dos16/com.ld).  No C library is linked.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR i386)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_ASM_COMPILER clang)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(dos_flags "-m16 -march=i386 -ffreestanding -fno-pic -fno-exceptions -fno-rtti \
-fno-asynchronous-unwind-tables -fno-stack-protector -fno-threadsafe-statics \
-fno-c++-static-destructors -ffunction-sections -fdata-sections")
set(CMAKE_CXX_FLAGS_INIT "${dos_flags}")
set(CMAKE_ASM_FLAGS_INIT "-m16")
set(ZORPF_DOS ON CACHE BOOL "Build the DOS programs" FORCE)
