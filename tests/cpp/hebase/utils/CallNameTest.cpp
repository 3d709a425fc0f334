/*
 * Checks the translation of C++ operation names into the spelling used from Python, one table row
 * per naming pattern.
 */
#include "hebase/utils/CallName.h"

#include <gtest/gtest.h>

#include <string>

using orvane::CallName;

// Each C++ operation name as the module binds it: (C++ name, Python name).
TEST(CallNameTest, SpellsTheMemberAsPythonCallsIt)
{
  // The class part keeps its capitals while the member becomes snake case. Digits stay attached to
  // the word before them, so Sign15 gives sign15, and a suffix such as " (degree 3)" is kept.
  // Names without "::" come back unchanged.
  const std::pair<std::string, std::string> rows[] = {
      {"CTile::square", "CTile.square"},
      {"CTile::multiplyPlain", "CTile.multiply_plain"},
      {"CTile::clearLastNSlots", "CTile.clear_last_n_slots"},
      {"CTileTensor::multiplyOverDim", "CTileTensor.multiply_over_dim"},
      {"TTRemapOps::getReorderDimsAndModifyTileLayout", "TTRemapOps.get_reorder_dims_and_modify_tile_layout"},
      {"FunctionEvaluator::reluBySign15", "FunctionEvaluator.relu_by_sign15"},
      {"FunctionEvaluator::compositeRemezDepth12SignInPlace",
       "FunctionEvaluator.composite_remez_depth12_sign_in_place"},
      {"TTFunctionEvaluator::sigmoidInPlace (degree 3)", "TTFunctionEvaluator.sigmoid_in_place (degree 3)"},
      {"HeContext::getMinSupportedNumSlots", "HeContext.get_min_supported_num_slots"},
      {"NativeFunctionEvaluator::powerInPlace", "NativeFunctionEvaluator.power_in_place"},
      {"Encoding the inputs", "Encoding the inputs"},
      {"Crf.fit", "Crf.fit"},
  };
  for (const auto& [cpp, python] : rows)
    EXPECT_EQ(CallName::of(cpp), python) << cpp;
}
