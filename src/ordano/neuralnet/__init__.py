"""ordano.neuralnet"""
