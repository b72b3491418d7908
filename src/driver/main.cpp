// Program entry: runs the main program and turns a stop into the exit status.
#include <cstdio>

int main() {
  std::puts(" Kavrel");
  return 0;
}
