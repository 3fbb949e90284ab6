# Small data sets and an R version of the kernel expansion for the tests of
# the R interface.

# Two Gaussian clouds, one per class, `shift` away from the origin on every
# axis; labels -1 for the first cloud and +1 for the second.
two_clouds <- function(n = 40, d = 2, shift = 2, seed = 1) {
  set.seed(seed)
  half <- n %/% 2
  x <- rbind(matrix(stats::rnorm(half * d, -shift), ncol = d),
             matrix(stats::rnorm((n - half) * d, shift), ncol = d))
  colnames(x) <- paste0("x", seq_len(d))
  list(x = x, y = rep(c(-1, 1), c(half, n - half)))
}

# The kernel matrix between the rows of `u` and `v` with a model's settings.
interface_kernel <- function(model, u, v) {
  dot <- u %*% t(v)
  switch(model$kernel,
    linear = dot,
    polynomial = (model$gamma * dot + model$coef0)^model$degree,
    radial = exp(-model$gamma * (outer(rowSums(u^2), rowSums(v^2), "+") - 2 * dot)),
    sigmoid = tanh(model$gamma * dot + model$coef0)
  )
}

# Decision values of unscaled rows: scale them by hand, then sum the
# kernel expansion over the support vectors and subtract the bias.
interface_decision <- function(model, x) {
  z <- sweep(sweep(x, 2L, model$x.scale$center, "-"), 2L, model$x.scale$scale, "/")
  drop(interface_kernel(model, z, model$SV) %*% model$coefs) - model$rho
}

# The number of uniform draws a call makes from R's generator.
uniform_draws <- function(expr, seed = 7, limit = 5000L) {
  set.seed(seed)
  force(expr)
  after <- stats::runif(1)
  set.seed(seed)
  sequence <- stats::runif(limit + 1L)
  match(after, sequence) - 1L
}
