// Data series, histogram bins and clustering, smoothing and forecasting.
// Reference figures come from Python's statistics module.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "lumo.h"

namespace {

// There are fifty samples, so a window of 20 covers only the last twenty, while the whole-series
// figures cover all fifty; kB is paired with kA index by index for the Pearson check.
const std::vector<uint32_t> kA = {703, 348, 848, 1373, 138, 188, 1137, 232, 788, 1233, 158, 1079, 479, 116, 216, 928, 896,
                                  183, 532, 225, 1168, 909, 161, 1198, 293, 497, 1331, 1324, 1233, 166, 1221, 1239, 852,
                                  141, 492, 135, 1180, 312, 633, 898, 335, 1147, 281, 1209, 671, 1187, 1436, 410, 251, 1231};
const std::vector<uint32_t> kB = {643, 270, 614, 735, 349, 126, 856, 146, 499, 870, 351, 757, 399, 296, 407, 696, 633,
                                  244, 393, 204, 708, 495, 374, 752, 414, 501, 840, 891, 763, 120, 670, 881, 640,
                                  154, 421, 144, 840, 371, 336, 488, 452, 866, 300, 778, 514, 847, 1014, 438, 160, 662};

// The tolerance is relative to the expected value, so an expected value of 0 would allow no error
// at all.
void near_rel(double got, double want, double rel) { EXPECT_NEAR(got, want, std::fabs(want) * rel) << want; }

// The whole-series statistics (mean, population variance, minimum, maximum) and the window
// statistics are read from the same series after a single pass of pushes.
TEST(Series, MatchesPythonStatistics) {
  lumo_series *s = lumo_series_new(20);
  ASSERT_NE(s, nullptr);
  for (uint32_t v : kA) lumo_series_push(s, v);
  near_rel(lumo_series_avg(s), 706.82, 1e-4);       // statistics.fmean
  near_rel(lumo_series_var(s), 194278.3476, 1e-4);  // statistics.pvariance
  near_rel(lumo_series_sd(s), 440.770175488315, 1e-4);
  near_rel(lumo_series_win_avg(s), 763.05, 1e-4);    // the last 20
  near_rel(lumo_series_win_var(s), 186010.5475, 1e-4);
  EXPECT_EQ(lumo_series_minimum(s), 116u);
  EXPECT_EQ(lumo_series_maximum(s), 1436u);
  EXPECT_EQ(lumo_series_latest(s), 1231u);
  near_rel(lumo_series_pearson(kA.data(), kB.data(), static_cast<uint16_t>(kA.size())), 0.93139745979618, 1e-4);
  // The second argument is 1 here for the series returned by lumo_series_new, and 0 below for
  // series initialised in place.
  lumo_series_free(s, 1);
}

TEST(Series, EdgeCases) {
  lumo_series s;
  lumo_series_init(&s, 4);
  for (uint64_t v : {0, 0, 5}) lumo_series_push(&s, v);
  EXPECT_EQ(lumo_series_minimum(&s), 0u) << "min starts at the first sample, even 0";
  EXPECT_EQ(lumo_series_maximum(&s), 5u);
  lumo_series_reset(&s);
  // The jitter sum adds absolute differences between neighbours: |20 - 10| + |15 - 20| = 15. Its
  // mean divides by the two differences, giving 7.5, while the average of the three samples is 15.
  for (uint64_t v : {10, 20, 15}) lumo_series_push(&s, v);
  EXPECT_EQ(s.jitter_sum, 15u);
  EXPECT_FLOAT_EQ(lumo_series_jitter_mean(&s), 7.5f);
  EXPECT_FLOAT_EQ(lumo_series_avg(&s), 15.0f);
  lumo_series_free(&s, 0);

  lumo_series big;
  lumo_series_init(&big, 600);
  // A requested window of 600 is capped at 512.
  EXPECT_EQ(big.window_size, 512);
  lumo_series_free(&big, 0);
  lumo_series none;
  // With a window of 0 the push is not kept, so latest, window average and window entropy all read
  // 0 even after 7 was pushed.
  lumo_series_init(&none, 0);
  lumo_series_push(&none, 7);
  EXPECT_EQ(lumo_series_latest(&none), 0u);
  EXPECT_EQ(lumo_series_win_avg(&none), 0.0f);
  EXPECT_EQ(lumo_series_win_entropy(&none), 0.0f);
  lumo_series_free(&none, 0);

  // Four equal values spread the weight evenly over four slots, giving log2(4) = 2 bits.
  lumo_series e;  // four equal slots: two bits
  lumo_series_init(&e, 4);
  for (int i = 0; i < 4; i++) lumo_series_push(&e, 9);
  EXPECT_NEAR(lumo_series_win_entropy(&e), 2.0, 1e-5);
  lumo_series_free(&e, 0);

  // With 300 and 100 the ratio is 0.5, which is consistent with (300 - 100) / (300 + 100).
  // Positive ratios are named Upload, the mirrored case Download, and 0 and 0 fall to Mixed.
  EXPECT_FLOAT_EQ(lumo_flow_direction_ratio(300, 100), 0.5f);
  EXPECT_STREQ(lumo_flow_direction_name(lumo_flow_direction_ratio(300, 100)), "Upload");
  EXPECT_STREQ(lumo_flow_direction_name(lumo_flow_direction_ratio(100, 300)), "Download");
  EXPECT_STREQ(lumo_flow_direction_name(lumo_flow_direction_ratio(0, 0)), "Mixed");
  // The mean of no values is NaN, not 0.
  EXPECT_TRUE(std::isnan(lumo_u64_mean(nullptr, 0)));

  // The line through 2, 4, 6 rises by 2 per step. Ahead 1 returns its value at the last sample (6)
  // and ahead 2 one step further (8). Fewer than two points give -1.
  const uint32_t lin[] = {2, 4, 6};
  uint32_t p = 0;
  EXPECT_EQ(lumo_series_linear_forecast(lin, 3, 1, &p), 0);
  EXPECT_EQ(p, 6u);
  EXPECT_EQ(lumo_series_linear_forecast(lin, 3, 2, &p), 0);
  EXPECT_EQ(p, 8u);
  EXPECT_EQ(lumo_series_linear_forecast(lin, 1, 1, &p), -1);
  EXPECT_EQ(lumo_series_linear_forecast(lin, 0, 1, &p), -1);

  // Ten 10s and one 1000: only the 1000 is flagged, and the return value counts the flags.
  std::vector<uint32_t> values(10, 10);
  values.push_back(1000);
  uint8_t flags[11];
  EXPECT_EQ(lumo_series_outliers(values.data(), flags, 11), 1u);
  for (int i = 0; i < 10; i++) EXPECT_EQ(flags[i], 0);
  EXPECT_EQ(flags[10], 1);
  float lo, hi;
  const uint32_t band[] = {10, 20, 30};
  // The band is the mean 20 plus or minus one population standard deviation, sqrt(200 / 3) ≈
  // 8.165, that is about [11.84, 28.16]. So 40 falls outside it and 25 inside.
  EXPECT_EQ(lumo_series_out_of_band(band, 3, 40, &lo, &hi, 1), 1);
  EXPECT_EQ(lumo_series_out_of_band(band, 3, 25, &lo, &hi, 1), 0);
  EXPECT_NEAR(hi - lo, 2 * std::sqrt(200.0 / 3), 1e-3);
  const uint32_t flat[] = {5, 5, 5};
  // A constant series has no variance; the correlation comes back as 0 rather than NaN.
  EXPECT_EQ(lumo_series_pearson(band, flat, 3), 0.0);
}

TEST(Bins, CountersAndText) {
  lumo_bins b;
  // Three 8-bit counters; a new set of bins starts with the empty flag raised.
  ASSERT_EQ(lumo_bins_init(&b, LUMO_BINS_8, 3), 0);
  EXPECT_EQ(b.is_empty, 1);
  lumo_bins_inc(&b, 0, 1);
  lumo_bins_inc(&b, 1, 1);
  lumo_bins_inc(&b, 2, 2);
  char buf[32];
  EXPECT_STREQ(lumo_bins_print(&b, 0, buf, sizeof(buf)), "1,1,2");
  // A 4-byte buffer holds only "1,1" and its terminator, so the output stops after the last whole
  // entry that fits.
  EXPECT_STREQ(lumo_bins_print(&b, 0, buf, 4), "1,1");
  // Normalising turns counts into percentages of the total 4: 1 becomes 25 and 2 becomes 50.
  lumo_bins_normalize(&b);
  EXPECT_STREQ(lumo_bins_print(&b, 0, buf, sizeof(buf)), "25,25,50");
  lumo_bins_set(&b, 1, 300);  // cut to the counter width
  // In an 8-bit counter, 300 keeps 300 mod 256 = 44.
  EXPECT_EQ(lumo_bins_get(&b, 1), 44u);
  lumo_bins_reset(&b);
  // Normalising all-zero counters leaves zeros and does not divide by the zero total.
  lumo_bins_normalize(&b);
  EXPECT_STREQ(lumo_bins_print(&b, 1, buf, sizeof(buf)), "0,0,0");
  lumo_bins_free(&b);

  lumo_bins four;
  ASSERT_EQ(lumo_bins_init(&four, LUMO_BINS_64, 4), 0);
  // Index 10 is past the four bins and the value lands in the last bin, index 3.
  lumo_bins_set(&four, 10, 7);
  EXPECT_EQ(lumo_bins_get(&four, 3), 7u);
  EXPECT_EQ(four.is_empty, 1) << "set leaves the empty flag";
  lumo_bins *copy = lumo_bins_clone(&four);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(lumo_bins_get(copy, 3), 7u);
  lumo_bins_free(copy);
  // A clone is a heap object, so its counters are released first and then the clone itself.
  lumo_free(copy);
  lumo_bins_free(&four);

  lumo_bins odd;
  // Family 9 matches none of the LUMO_BINS_* constants; init still returns 0, reads give 0 and
  // clone gives null.
  EXPECT_EQ(lumo_bins_init(&odd, 9, 4), 0) << "unknown family: no counters";
  EXPECT_EQ(lumo_bins_get(&odd, 0), 0u);
  EXPECT_EQ(lumo_bins_clone(&odd), nullptr);
}

TEST(Bins, DistanceAndClusters) {
  lumo_bins a, b, c;
  lumo_bins_init(&a, LUMO_BINS_32, 2);
  lumo_bins_init(&b, LUMO_BINS_16, 2);
  lumo_bins_init(&c, LUMO_BINS_32, 3);
  lumo_bins_inc(&a, 1, 3);
  lumo_bins_inc(&b, 0, 4);
  // a = [0, 3] and b = [4, 0] give sqrt(16 + 9) = 5, even though the counter widths differ.
  EXPECT_FLOAT_EQ(lumo_bins_distance(&a, &b, 0, 0), 5.0f);
  EXPECT_FLOAT_EQ(lumo_bins_distance(&a, &b, 0, 2), -2.0f);
  // Bin sets of different lengths, or a null operand, give -1.
  EXPECT_FLOAT_EQ(lumo_bins_distance(&a, &c, 0, 0), -1.0f);
  EXPECT_FLOAT_EQ(lumo_bins_distance(&a, nullptr, 0, 0), -1.0f);
  lumo_bins_free(&a);
  lumo_bins_free(&b);
  lumo_bins_free(&c);

  // Two groups of identical histograms: one id per group, whatever the
  // random start, unless every histogram started in one cluster. The groups
  // differ in size: equal groups can start as two equal mixtures, which no
  // round separates.
  srand(1234);
  // The next value of the seeded generator is recorded and the seed restored. The closing check
  // then fails if clustering draws from rand() during the loop.
  const int expected_next = rand();
  srand(1234);
  for (int run = 0; run < 20; run++) {
    std::vector<lumo_bins> h(8);
    for (int i = 0; i < 8; i++) {
      lumo_bins_init(&h[i], LUMO_BINS_32, 4);
      // Three histograms peak in bin 0 and five in bin 3, so the two groups differ in size.
      lumo_bins_inc(&h[i], i < 3 ? 0 : 3, 10);
    }
    uint16_t ids[8];
    // Eight histograms go into two clusters; ids receives one cluster id per histogram.
    ASSERT_EQ(lumo_bins_cluster(h.data(), 8, 2, ids, nullptr), 0);
    bool one_cluster = true;
    for (int i = 1; i < 8; i++) one_cluster &= ids[i] == ids[0];
    if (!one_cluster) {
      for (int i = 1; i < 3; i++) EXPECT_EQ(ids[i], ids[0]);
      for (int i = 4; i < 8; i++) EXPECT_EQ(ids[i], ids[3]);
      EXPECT_NE(ids[0], ids[3]);
    }
    for (auto &x : h) lumo_bins_free(&x);
  }
  EXPECT_EQ(rand(), expected_next) << "the process-wide generator is left alone";
  uint16_t ids[1];
  // A null histogram array is refused with -1.
  EXPECT_EQ(lumo_bins_cluster(nullptr, 1, 1, ids, nullptr), -1);
}

TEST(Smoothing, RsiAndJitter) {
  lumo_rsi r;
  ASSERT_EQ(lumo_rsi_init(&r, 3), 0);
  // A period of 3 needs three samples: the first two return -1. With 10, 12, 11 the gain is 2 and
  // the loss 1, so 100 - 100 / (1 + 2) ≈ 66.67.
  EXPECT_EQ(lumo_rsi_add(&r, 10), -1);
  EXPECT_EQ(lumo_rsi_add(&r, 12), -1);
  EXPECT_NEAR(lumo_rsi_add(&r, 11), 66.6667, 1e-3);
  lumo_rsi_free(&r);
  ASSERT_EQ(lumo_rsi_init(&r, 2), 0);
  float last = 0;
  for (uint32_t v : {1, 2, 3, 4, 5}) last = lumo_rsi_add(&r, v);
  // A series that only rises has no losses and reads 100.
  EXPECT_EQ(last, 100);
  lumo_rsi_free(&r);
  EXPECT_EQ(lumo_rsi_init(&r, 0), -1);

  lumo_jitter j;
  ASSERT_EQ(lumo_jitter_init(&j, 2), 0);
  // With a window of 2, the first add returns -1. After that each result is the sum of the last
  // two differences divided by 2, including the first, which has only one difference: 2 / 2 = 1,
  // (2 + 3) / 2 = 2.5 and (3 + 4) / 2 = 3.5.
  const float want[] = {-1, 1, 2.5f, 3.5f};
  const float in[] = {1, 3, 6, 10};
  for (int i = 0; i < 4; i++) EXPECT_FLOAT_EQ(lumo_jitter_add(&j, in[i]), want[i]) << i;
  lumo_jitter_free(&j);
}

TEST(Smoothing, ForecastsAndFits) {
  EXPECT_NEAR(lumo_inverse_normal(0.975), 1.9599639845400536, 5e-4);  // NormalDist().inv_cdf
  EXPECT_NEAR(lumo_inverse_normal(0.025), -1.9599639845400536, 5e-4);
  EXPECT_NEAR(lumo_inverse_normal(0.5), 0.0, 1e-6);
  // The open ends 0 and 1 return 0 instead of an infinity.
  EXPECT_EQ(lumo_inverse_normal(0), 0.0);
  EXPECT_EQ(lumo_inverse_normal(1), 0.0);

  lumo_ses s;
  ASSERT_EQ(lumo_ses_init(&s, 0.5, 0.05f), 0);
  double f, b;
  // The first sample only seeds the level: it returns 0 and the forecast equals the sample. The
  // second gives 0.5 * 20 + 0.5 * 10 = 15 and returns 1.
  EXPECT_EQ(lumo_ses_add(&s, 10, &f, &b), 0);
  EXPECT_EQ(f, 10);
  EXPECT_EQ(lumo_ses_add(&s, 20, &f, &b), 1);
  EXPECT_EQ(f, 15);
  EXPECT_NEAR(b, s.z * std::sqrt(25.0 / 2), 1e-9);  // error 5 over 2 samples

  std::vector<double> constant(30, 7);
  float alpha = -1, beta = -1;
  lumo_ses_fit(constant.data(), 30, &alpha);
  EXPECT_FLOAT_EQ(alpha, 0.95f) << "ties go to the larger factor";
  lumo_des_fit(constant.data(), 30, &alpha, &beta);
  EXPECT_FLOAT_EQ(alpha, 0.95f);
  EXPECT_FLOAT_EQ(beta, 0.95f);
  // An empty input sets alpha to 0.
  lumo_ses_fit(nullptr, 0, &alpha);
  EXPECT_EQ(alpha, 0);

  lumo_des d;
  ASSERT_EQ(lumo_des_init(&d, 0.5, 0.5, 0.05f), 0);
  EXPECT_EQ(lumo_des_add(&d, 10, &f, &b), 0);
  EXPECT_EQ(lumo_des_add(&d, 20, &f, &b), 1);
  EXPECT_EQ(f, 15);
  // These results are consistent with a trend that starts at 0. The level becomes 15, and the
  // trend 0.5 * (15 - 10) + 0.5 * 0 = 2.5.
  EXPECT_EQ(d.trend, 2.5);

  lumo_hw h;
  // A season length of 65535 is refused.
  EXPECT_EQ(lumo_hw_init(&h, 65535, 1, 0.5, 0.5, 0.5, 0.05f), -1);
  ASSERT_EQ(lumo_hw_init(&h, 3, 0, 0.5, 0.1, 0.1, 0.05f), 0);
  int made = 0;
  for (int round = 0; round < 6; round++)
    for (uint64_t v : {10, 20, 30, 40}) made += lumo_hw_add(&h, v, &f, &b);
  // The 24 samples produce 20 forecasts; the first four adds return 0.
  EXPECT_EQ(made, 20) << "the first season only learns";
  EXPECT_NEAR(f, 40, 2) << "a repeating season is forecast";
  lumo_hw_reset(&h);
  // After a reset the model learns again from scratch, so the next add makes no forecast.
  EXPECT_EQ(lumo_hw_add(&h, 10, &f, &b), 0);
  lumo_hw_free(&h);
}

}  // namespace
