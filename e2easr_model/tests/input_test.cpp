/*
 * Checks the sample queue BufferMemory and the InputSampleWrapper that reads through it and keeps
 * a record. A data call first drops samples from the front, then appends up to the required number
 * to the caller's vector and returns how many it appended. The tests run sequences of such calls,
 * because each one continues where the previous one left the queue. end tells whether the queue is
 * empty at that moment, so it can turn false again after a refill.
 */
#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <vector>

#include "e2easr_model/input.h"

namespace input_test {

namespace {

// Both ends are included: counting(3, 5) gives 3, 4, 5.
std::vector<short> counting(short first, short last) {
    std::vector<short> samples(static_cast<std::size_t>(last - first + 1));
    std::iota(samples.begin(), samples.end(), first);
    return samples;
}

// One data call with its arguments and the samples it must deliver; the size of appended is also
// the expected return value.
struct Call {
    std::size_t require, trancate;
    std::vector<short> appended;
};

}  // namespace

TEST(BufferMemory, DropsThenDeliversFromTheFrontOfTheQueue) {
    const struct {
        const char* label;
        std::vector<Call> calls;
        std::vector<short> left;
    } cases[] = {
        {"in two reads", {{4, 0, counting(1, 4)}, {100, 0, counting(5, 10)}, {4, 0, {}}}, {}},
        {"drop then read", {{3, 2, counting(3, 5)}}, counting(6, 10)},
        {"drop everything", {{3, 20, {}}}, {}},
        {"drop exactly all", {{3, 10, {}}}, {}},
        {"require 0 only drops", {{0, 0, {}}, {0, 4, {}}}, counting(5, 10)},
        {"drop between reads", {{2, 0, counting(1, 2)}, {2, 3, counting(6, 7)}}, counting(8, 10)},
    };
    // In "drop between reads" the first call takes 1 and 2, the second drops 3 to 5 and delivers 6
    // and 7, and 8 to 10 stay. Dropping more than the queue holds just empties it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        BufferMemory queue;
        queue.samples = counting(1, 10);
        for (const Call& call : c.calls) {
            std::vector<short> out;
            EXPECT_EQ(queue.data(out, call.require, call.trancate), call.appended.size());
            EXPECT_EQ(out, call.appended);
        }
        EXPECT_EQ(queue.samples, c.left);
        EXPECT_EQ(queue.end(), c.left.empty());
    }
}

TEST(BufferMemory, AppendsBehindWhatTheCallerHolds) {
    BufferMemory queue;
    queue.samples = {7, 8, 9};
    std::vector<short> out{-1, -2};
    EXPECT_EQ(queue.data(out, 2, 0), 2u);
    EXPECT_EQ(out, (std::vector<short>{-1, -2, 7, 8}));
    // Requiring nothing must leave both the caller's vector and the queue's remaining 9 alone.
    EXPECT_EQ(queue.data(out, 0, 0), 0u);
    EXPECT_EQ(out, (std::vector<short>{-1, -2, 7, 8}));
}

TEST(BufferMemory, EndReflectsThePresentMoment) {
    BufferMemory queue;
    EXPECT_TRUE(queue.end());
    std::vector<short> out;
    // Too few samples are no error: the call returns at once with the number it could deliver,
    // here zero.
    EXPECT_EQ(queue.data(out, 5, 0), 0u);
    queue.samples.push_back(3);
    EXPECT_FALSE(queue.end());
    EXPECT_EQ(queue.data(out, 5, 0), 1u);
    EXPECT_TRUE(queue.end());
}

TEST(InputSampleWrapper, RecordsExactlyWhatItDelivered) {
    auto queue = std::make_shared<BufferMemory>();
    queue->samples = counting(1, 20);
    InputSampleWrapper wrapper(queue);
    // One share is held by the test and one by the wrapper.
    EXPECT_EQ(queue.use_count(), 2);

    // The 99 was there before any delivery, so it must stay in out but never show up in the
    // wrapper's record.
    std::vector<short> out{99};
    std::vector<short> delivered;
    // The third call drops 5 and 6, so they are missing from the record as well as from out: 1 to
    // 4, then 7 to 9, then 10 to 20.
    const Call calls[] = {{4, 0, counting(1, 4)},
                          {0, 0, {}},
                          {3, 2, counting(7, 9)},
                          {100, 0, counting(10, 20)},
                          {5, 0, {}}};
    for (const Call& call : calls) {
        EXPECT_EQ(wrapper.data(out, call.require, call.trancate), call.appended.size());
        delivered.insert(delivered.end(), call.appended.begin(), call.appended.end());
    }
    EXPECT_EQ(wrapper.samples, delivered);
    std::vector<short> expectedOut{99};
    expectedOut.insert(expectedOut.end(), delivered.begin(), delivered.end());
    EXPECT_EQ(out, expectedOut);
    EXPECT_TRUE(wrapper.end());

    // The owner clears the record; the next deliveries start a new one.
    wrapper.samples.clear();
    queue->samples = {5, 6};
    EXPECT_FALSE(wrapper.end());
    // Two samples are queued but only one is asked for, so the record must hold 5 alone.
    EXPECT_EQ(wrapper.data(out, 1, 0), 1u);
    EXPECT_EQ(wrapper.samples, (std::vector<short>{5}));
}

TEST(InputSampleWrapper, KeepsItsOwnShareOfTheSource) {
    auto queue = std::make_shared<BufferMemory>();
    queue->samples = {1, 2};
    // The observer has to be taken before the move, which leaves queue null. From then on the
    // wrapper alone keeps the source alive.
    std::weak_ptr<BufferMemory> watch = queue;
    InputSampleWrapper wrapper(std::move(queue));
    std::vector<short> out;
    EXPECT_EQ(wrapper.data(out, 2, 0), 2u);
    EXPECT_FALSE(watch.expired());
}

}  // namespace input_test
