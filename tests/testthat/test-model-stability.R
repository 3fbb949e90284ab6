# Models and predictions must stay the same bit for bit when the compiled
# core changes inside (memory layout, loops): every case of the fixture was
# trained once with a fixed seed, and is retrained here from the same data,
# settings and seed. fixtures/make-model-stability.R wrote the fixture.

source(test_path("fixtures", "model-stability-run.R"), local = TRUE)
stored <- readRDS(test_path("fixtures", "model-stability.rds"))

test_that("stored models, classes and decision values are reproduced bit for bit", {
  for (case in stored$cases) {
    got <- stability_run(stored$data[[case$data]], case$settings, case$seed)
    expect_identical(got$model, case$model, label = paste(case$name, "model"))
    expect_identical(got$class, case$class, label = paste(case$name, "classes"))
    expect_identical(got$decision, case$decision,
                     label = paste(case$name, "decision values"))
  }
})
