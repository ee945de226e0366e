// Detection module life cycle and library identity.
#include <gtest/gtest.h>

#include <cstring>

#include "lumo.h"

namespace {

// These identity values are pinned exactly and must be updated together with the library's
// revision, API number or bundled crypto version.
TEST(Identity, RevisionApiAndCryptoVersion) {
  EXPECT_STREQ(lumo_revision(), "6.1.0-5946-9d09d9e");
  EXPECT_EQ(lumo_get_api_version(), 14832u);
  EXPECT_STREQ(lumo_get_crypto_version(), "1.8.6internal");
  EXPECT_GT(lumo_detection_get_sizeof_lumo_detection_module(), 0u);
}

TEST(ModuleLifeCycle, ProtocolCountAppearsAtFinalisation) {
  lumo_detection_module *m = lumo_init_detection_module(nullptr);
  ASSERT_NE(m, nullptr);
  // The count stays 0 until finalisation, although the table can already be searched.
  EXPECT_EQ(lumo_get_num_protocols(m), 0u);
  // The table exists from creation on, so rules can refer to names early.
  EXPECT_EQ(lumo_get_proto_by_name(m, "DNS"), 5);
  EXPECT_EQ(lumo_get_protocol_table(m)[7].id, 7);
  // Category names are in place before finalisation too; id 22 is the third user custom category.
  EXPECT_STREQ(lumo_category_get_name(m, 22), "User custom category 3");

  ASSERT_EQ(lumo_finalize_initialization(m), 0);
  EXPECT_EQ(lumo_get_num_protocols(m), 497u);
  // The table's address is kept to show that the second finalisation neither rebuilds nor moves
  // it.
  const lumo_proto_entry *before = lumo_get_protocol_table(m);
  ASSERT_EQ(lumo_finalize_initialization(m), 0);  // a second call changes nothing
  EXPECT_EQ(lumo_get_num_protocols(m), 497u);
  EXPECT_EQ(lumo_get_protocol_table(m), before);
  lumo_exit_detection_module(m);
}

TEST(ModuleLifeCycle, NullModules) {
  // Each call on a null module gives its failure value, and finalisation reports -1; releasing
  // null must not crash.
  EXPECT_EQ(lumo_finalize_initialization(nullptr), -1);
  EXPECT_EQ(lumo_get_num_protocols(nullptr), 0u);
  EXPECT_EQ(lumo_get_protocol_table(nullptr), nullptr);
  EXPECT_EQ(lumo_get_proto_by_id(nullptr, 0), nullptr);
  lumo_exit_detection_module(nullptr);
}

TEST(ModuleLifeCycle, ModulesAreIndependent) {
  lumo_detection_module *a = lumo_init_detection_module(nullptr);
  lumo_detection_module *b = lumo_init_detection_module(nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // The breed change on a must stay in a's own table. b is finalised only after a is gone, which
  // shows it needs nothing from a, and its name lookup ignores case.
  lumo_set_proto_breed(a, 7, LUMO_BREED_DANGEROUS);
  EXPECT_EQ(lumo_get_proto_by_id(b, 7)->breed, LUMO_BREED_ACCEPTABLE);
  lumo_exit_detection_module(a);
  ASSERT_EQ(lumo_finalize_initialization(b), 0);
  EXPECT_EQ(lumo_get_proto_by_name(b, "http"), 7);
  lumo_exit_detection_module(b);
}

TEST(ModuleLifeCycle, FinalisationReportsIncoherentEntriesAndGoesOn) {
  lumo_detection_module *m = lumo_init_detection_module(nullptr);
  ASSERT_NE(m, nullptr);
  // Clearing HTTP's category makes finalisation print one recovery line, yet it still returns 0
  // and keeps all 497 protocols.
  lumo_set_proto_category(m, 7, 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(lumo_finalize_initialization(m), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[LUMO] INTERNAL ERROR missing category [protoId=7/HTTP] initialization: recovering\n");
  EXPECT_EQ(lumo_get_num_protocols(m), 497u);
  lumo_exit_detection_module(m);
}

TEST(ModuleLifeCycle, CreationIsQuiet) {
  // Creation, finalisation and release together must print nothing on stdout.
  testing::internal::CaptureStdout();
  lumo_detection_module *m = lumo_init_detection_module(nullptr);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(lumo_finalize_initialization(m), 0);
  lumo_exit_detection_module(m);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
