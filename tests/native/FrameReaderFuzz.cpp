// libFuzzer target of the frame reader: the harness (FrameReaderHarness.h)
// with FuzzedDataProvider making every choice.
#include <fuzzer/FuzzedDataProvider.h>

#include "tests/native/FrameReaderHarness.h"

namespace {

// Answers the harness's questions by using up one input, so the order of calls decides what each
// byte means.
class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : m_Fdp(data, size) {}
    uint32_t Int(uint32_t lo, uint32_t hi) { return m_Fdp.ConsumeIntegralInRange<uint32_t>(lo, hi); }
    bool Bool() { return m_Fdp.ConsumeBool(); }
    // Gives fewer than n bytes when the input runs short.
    std::vector<unsigned char> Bytes(size_t n) { return m_Fdp.ConsumeBytes<unsigned char>(n); }
    bool More() { return m_Fdp.remaining_bytes() > 0; }

private:
    FuzzedDataProvider m_Fdp;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    // Construction already draws the timings and the startup flag; Run() spends what is left.
    harness::Harness<FuzzInput> h(in);
    h.Run();
    return 0;
}
