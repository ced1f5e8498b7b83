/*
 * The image's load configuration directory, with what Control Flow Guard
 * needs. The MinGW-w64 runtime of the toolchain defines neither the directory
 * (`_load_config_used`) nor the two guard function pointers that code
 * compiled with -mguard=cf calls through, so every binary of this project
 * links this file.
 *
 * The linker (lld with --guard-cf) writes the table of valid call targets and
 * defines the __guard_* symbols used below; it also fills DependentLoadFlags
 * from its -dependentloadflag: option. The loader of a Windows that enforces
 * the guard replaces both pointers with its own check before any code of the
 * image runs; until then, and wherever the guard is not enforced (older
 * Windows, Wine), they point to the functions below, which let every call
 * through. The pointers live in .00cfg, which the linker merges into the
 * read-only data: the loader makes them writable only while it sets them.
 */
#include <stdint.h>

/* Takes the call target in rcx and returns: every target passes. */
static void GxGuardCheckNone(uintptr_t target) {
    (void)target;
}

/* Instrumented calls jump through this with the target in rax. */
void GxGuardDispatchNone(void);
__asm__(".text\n"
        ".p2align 4\n"
        "GxGuardDispatchNone:\n"
        "    jmp *%rax\n");

__attribute__((section(".00cfg"), used))
void (*const __guard_check_icall_fptr)(uintptr_t) = GxGuardCheckNone;
__attribute__((section(".00cfg"), used))
void (*const __guard_dispatch_icall_fptr)(void) = GxGuardDispatchNone;

/* The directory as the loader of 64-bit Windows reads it, up to the
 * exception-continuation table (280 bytes; Size tells the loader how many
 * fields there are, and the toolchain's winnt.h stops at SEHandlerCount).
 * The __guard_* symbols come from the linker: the tables as addresses, the
 * counts and the flags as absolute values. It is written in assembly because
 * GuardFlags is a 32-bit field holding such a value, which C cannot express
 * as a constant. */
__asm__(".section .rdata,\"dr\"\n"
        ".globl _load_config_used\n"
        ".p2align 3\n"
        "_load_config_used:\n"
        "    .long 280\n"                          /*   0 Size */
        "    .long 0\n"                            /*   4 TimeDateStamp */
        "    .short 0, 0\n"                        /*   8 MajorVersion, MinorVersion */
        "    .long 0, 0, 0\n"                      /*  12 GlobalFlagsClear, GlobalFlagsSet, CriticalSectionDefaultTimeout */
        "    .quad 0, 0, 0, 0, 0, 0\n"             /*  24 DeCommit thresholds, LockPrefixTable, MaximumAllocationSize,
                                                            VirtualMemoryThreshold, ProcessAffinityMask */
        "    .long 0\n"                            /*  72 ProcessHeapFlags */
        "    .short 0\n"                           /*  76 CSDVersion */
        "    .short 0\n"                           /*  78 DependentLoadFlags (the linker sets it) */
        "    .quad 0, 0, 0, 0\n"                   /*  80 EditList, SecurityCookie, SEHandlerTable, SEHandlerCount */
        "    .quad __guard_check_icall_fptr\n"     /* 112 GuardCFCheckFunctionPointer */
        "    .quad __guard_dispatch_icall_fptr\n"  /* 120 GuardCFDispatchFunctionPointer */
        "    .quad __guard_fids_table\n"           /* 128 GuardCFFunctionTable */
        "    .quad __guard_fids_count\n"           /* 136 GuardCFFunctionCount */
        "    .long __guard_flags\n"                /* 144 GuardFlags */
        "    .short 0, 0\n"                        /* 148 CodeIntegrity: Flags, Catalog */
        "    .long 0, 0\n"                         /* 152 CodeIntegrity: CatalogOffset, Reserved */
        "    .quad __guard_iat_table\n"            /* 160 GuardAddressTakenIatEntryTable */
        "    .quad __guard_iat_count\n"            /* 168 GuardAddressTakenIatEntryCount */
        "    .quad __guard_longjmp_table\n"        /* 176 GuardLongJumpTargetTable */
        "    .quad __guard_longjmp_count\n"        /* 184 GuardLongJumpTargetCount */
        "    .quad 0, 0, 0, 0\n"                   /* 192 DynamicValueRelocTable, CHPEMetadataPointer,
                                                            GuardRFFailureRoutine, GuardRFFailureRoutineFunctionPointer */
        "    .long 0\n"                            /* 224 DynamicValueRelocTableOffset */
        "    .short 0, 0\n"                        /* 228 DynamicValueRelocTableSection, Reserved2 */
        "    .quad 0\n"                            /* 232 GuardRFVerifyStackPointerFunctionPointer */
        "    .long 0, 0\n"                         /* 240 HotPatchTableOffset, Reserved3 */
        "    .quad 0, 0\n"                         /* 248 EnclaveConfigurationPointer, VolatileMetadataPointer */
        "    .quad __guard_eh_cont_table\n"        /* 264 GuardEHContinuationTable */
        "    .quad __guard_eh_cont_count\n"        /* 272 GuardEHContinuationCount */
        "    .text\n");
