#pragma once

// What the processor offers beyond the x86-64 baseline, asked once per
// process. Loops built for a wider instruction set are taken only where it
// answers yes; everywhere else the baseline loops run.

namespace drav {

#if defined(__x86_64__)
// Whether the processor has AVX2 (and with it SSSE3), BMI1 and POPCNT, which
// the wide loops take: the JSON writer's and reader's scans, the ACP
// forwarder's weights, the Base64 encoder.
inline bool HasWideScan() {
  static const bool kHas =
      __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("popcnt");
  return kHas;
}

// Whether it also has the AVX-512 byte instructions (F, BW, VL, VBMI and
// VBMI2: byte shuffles across the whole register and byte compression) and
// BMI2, which the widest loops take: the JSON reader's unescaping and the
// writer's conservative escaping.
inline bool HasWidestScan() {
  static const bool kHas = HasWideScan() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi") &&
                           __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi2");
  return kHas;
}
#endif

}  // namespace drav
