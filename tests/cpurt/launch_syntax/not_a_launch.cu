// Nothing here is a launch: comments, literals and a template operator<< only.
//   square_kf<<<1, 32>>>(x);
/* fill_kf<<<blocks, threads>>>(x, 1.0f); */
#include <ostream>

template <typename T>
struct box;
template <typename T>
std::ostream& operator<<(std::ostream& os, const box<T>& b);

template <typename T>
struct box {
  T value;
  friend std::ostream& operator<<<T>(std::ostream& os, const box<T>& b);
};

const char* kText = "k<<<1, 1>>>(); // \" /* not a comment either";
const char kQuote = '"';
int after = 1'000;  // k<<<after>>>
