// The sift module's one State.
#include "state.h"

namespace ordano::sift {

State state;

}  // namespace ordano::sift
