#pragma once

// Names the parts a builder's result holds, so that what the composition
// made can be read part by part with each part's name:
//
//   struct Steering {
//     std::shared_ptr<SteeringRoutes> routes;
//     std::shared_ptr<SteeringSwitch> steering_switch;
//     DRAV_MADE_PARTS(routes, steering_switch)
//   };
//
// gives the struct `VisitParts(visit)`, which calls `visit("routes", routes)`
// and so on in the order given, and `kMadePartCount`, the number of names,
// which a reader compares with the struct's field count so that a field
// added without its name is noticed. The struct stays an aggregate.

#include <cstddef>

#include <boost/preprocessor/seq/for_each.hpp>
#include <boost/preprocessor/stringize.hpp>
#include <boost/preprocessor/variadic/size.hpp>
#include <boost/preprocessor/variadic/to_seq.hpp>

#define DRAV_MADE_PART_VISIT_(r, visit, name) visit(BOOST_PP_STRINGIZE(name), name);

#define DRAV_MADE_PARTS(...)                                                                          \
  static constexpr std::size_t kMadePartCount = BOOST_PP_VARIADIC_SIZE(__VA_ARGS__);                 \
  template <typename Visit>                                                                           \
  void VisitParts(Visit&& visit) const {                                                              \
    BOOST_PP_SEQ_FOR_EACH(DRAV_MADE_PART_VISIT_, visit, BOOST_PP_VARIADIC_TO_SEQ(__VA_ARGS__))        \
  }
